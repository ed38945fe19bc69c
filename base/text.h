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

// An outside value (a request field, an address) quoted in an error text:
// whole when it has at most kEchoedValueBytes bytes, else its first bytes
// up to that limit, cut on a character boundary, followed by
// "…(已截断，共 N 字符)" with the whole value's character count. Error
// texts travel percent-encoded in a response header, where an echoed value
// of a few kilobytes overruns what clients accept, and the reader is
// helped by the start of the value, not by all of it. Any bytes: a
// malformed sequence is counted and cut like the others.
std::string cut_echoed_value(std::string_view value);
inline constexpr std::size_t kEchoedValueBytes = 256;

// "…(已截断，共 N 字符)": what follows the kept start of a cut text.
std::string truncation_marker(std::size_t total_chars);
// `value` whole when it has at most `limit` bytes; else its bytes before
// `limit`, backed up to where the character that the limit falls into
// starts, followed by truncation_marker() of the whole value's character
// count. Any bytes: a malformed sequence is counted and cut like the others.
std::string cut_before(std::string_view value, std::size_t limit);

// Byte length of the first n characters (or the whole text when shorter).
std::size_t prefix_bytes(std::string_view s, std::size_t n);

// Hexadecimal digits, from the one table the whole tree writes them with.
inline constexpr char kHexDigits[] = "0123456789abcdef0123456789ABCDEF";
// The digit of `nibble` (0-15), lower or upper case.
constexpr char hex_digit(unsigned nibble) { return kHexDigits[nibble & 0xF]; }
constexpr char hex_digit_upper(unsigned nibble) { return kHexDigits[16 + (nibble & 0xF)]; }
// The value of a hex digit of either case, -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Converts possibly invalid UTF-8, replacing every invalid sequence by U+FFFD.
std::string to_valid_utf8_lossy(std::string_view s);

}  // namespace orvel::base
