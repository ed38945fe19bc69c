// Standard Base64 (the alphabet with "+" and "/"), decoded strictly: the
// padding must be canonical and the unused bits of the last symbol clear,
// so that every byte string has exactly one accepted text.
//
//   text   := group* [last]
//   group  := 4 symbols                     (3 bytes)
//   last   := 2 symbols "==" | 3 symbols "="  (1 or 2 bytes)
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::base {

struct Base64Error {
  enum class Kind : std::uint8_t {
    InvalidByte,        // offset, byte: not a symbol (or "=" before the end)
    InvalidLength,      // length: the symbols cannot end a group
    InvalidLastSymbol,  // offset, byte: the last symbol carries bits past the end
    InvalidPadding,     // the "=" count does not complete the last group
  };
  Kind kind = Kind::InvalidPadding;
  std::size_t offset = 0;  // InvalidByte, InvalidLastSymbol; the length for InvalidLength
  std::uint8_t byte = 0;   // InvalidByte, InvalidLastSymbol

  // "InvalidByte(3, 33)", "InvalidLength(5)", "InvalidLastSymbol(2, 66)",
  // "InvalidPadding": offsets, lengths and bytes in decimal.
  std::string debug() const;
  friend bool operator==(const Base64Error&, const Base64Error&) = default;
};

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text);

}  // namespace orvel::base
