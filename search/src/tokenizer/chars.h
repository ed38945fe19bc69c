// Character classes and case mapping shared by the tokenizers.
//
// Text reaches the tokenizers as bytes that are meant to be UTF-8 but are not
// checked: an ill-formed sequence is read as one U+FFFD (which is neither a
// letter nor white space) and is carried through case mapping unchanged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sorvik {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// The character at text[pos] (requires pos < text.size()); pos moves past it,
// or past the ill-formed subsequence read as U+FFFD.
char32_t next_char(std::string_view text, std::size_t& pos);

// The Unicode Alphabetic property, or a numeric category (Nd, Nl, No).
bool is_alphanumeric(char32_t c);
// Space, tab, line feed, form feed, carriage return.
bool is_ascii_whitespace(char32_t c);

// Lower-cases text. Pure ASCII is mapped in place; anything else is rebuilt,
// character by character with each one's full lower-case mapping and no
// context rule, into scratch, which is then swapped with text (so both keep
// their storage for the next token).
void to_lowercase(std::string& text, std::string& scratch);

}  // namespace sorvik
