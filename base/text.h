// UTF-8 and Unicode text helpers shared by every component.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::base {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Decodes the scalar value at s[pos]; advances pos. Requires valid UTF-8.
char32_t decode_utf8(std::string_view s, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

// Number of Unicode scalar values. Requires valid UTF-8.
std::size_t count_chars(std::string_view s);

// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// Removes Unicode white space from both ends. Requires valid UTF-8.
std::string_view trim(std::string_view s);

// Trims; returns the text whole when it has at most 2000 characters, else its
// first 2000 characters followed by "…(已截断，共 N 字符)".
std::string truncate_body_for_log(std::string_view s);
inline constexpr std::size_t kLogBodyLimit = 2000;

// Trims; returns the text whole when it has at most max_chars characters,
// else its first max_chars characters followed by "…".
std::string truncate_chars(std::string_view s, std::size_t max_chars);

// Byte length of the first n characters (or the whole text when shorter).
std::size_t prefix_bytes(std::string_view s, std::size_t n);

// Converts possibly invalid UTF-8, replacing every invalid sequence by U+FFFD.
std::string to_valid_utf8_lossy(std::string_view s);

}  // namespace orvel::base
