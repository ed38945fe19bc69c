// Decoding of standard Base64: the alphabet A-Z a-z 0-9 "+" "/", the text
// in groups of four symbols, a final group of two or three symbols padded
// with "=" to four. Only the canonical form is accepted: padding present
// and exact, and no bits set in the last symbol beyond those that carry the
// last byte, so every byte string has exactly one accepted text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::base {

struct Base64Error {
  enum class Kind {
    InvalidByte,        // a byte outside the alphabet, or a symbol after padding
    InvalidLength,      // a last group of a single symbol
    InvalidLastSymbol,  // the last symbol carries bits beyond the last byte
    InvalidPadding,     // padding missing or too long
  };
  Kind kind;
  std::size_t offset = 0;  // of the byte; the text's length for InvalidLength
  std::uint8_t byte = 0;

  bool operator==(const Base64Error&) const = default;
};

// The error's debug form: "InvalidByte(4, 33)", "InvalidLength(5)",
// "InvalidLastSymbol(2, 66)", "InvalidPadding".
std::string base64_error_text(const Base64Error& error);

std::expected<std::vector<std::uint8_t>, Base64Error> decode_base64(std::string_view text);

}  // namespace orvel::base
