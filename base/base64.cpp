/*
 * Decodes Base64 strictly in two passes. A 256-entry table, built at compile time, maps each byte
 * to its 6-bit symbol value or to a marker. base64_decode first uses the table to check every
 * symbol, the length and the padding. Only then does it shift the symbols through a bit
 * accumulator into bytes, refusing a text whose last symbol leaves nonzero bits over.
 * Base64Error::debug renders each failure kind as text.
 */
#include "base/base64.h"

#include <array>

namespace orvel::base {

namespace {

// Symbol values run from 0 to 63, so 0xFF can never be one of them.
constexpr std::uint8_t kNotSymbol = 0xFF;

constexpr std::array<std::uint8_t, 256> make_symbol_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kNotSymbol;
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // A symbol's value is its index in the alphabet: 'A' is 0, 'a' is 26 and '/' is 63.
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<std::uint8_t>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}

constexpr std::array<std::uint8_t, 256> kSymbolValue = make_symbol_table();

}  // namespace

std::string Base64Error::debug() const {
  switch (kind) {
    case Kind::InvalidByte:
      return "InvalidByte(" + std::to_string(offset) + ", " + std::to_string(byte) + ")";
    case Kind::InvalidLength:
      return "InvalidLength(" + std::to_string(offset) + ")";
    case Kind::InvalidLastSymbol:
      return "InvalidLastSymbol(" + std::to_string(offset) + ", " + std::to_string(byte) + ")";
    case Kind::InvalidPadding:
      return "InvalidPadding";
  }
  return "InvalidPadding";
}

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
  // The symbols end where the trailing run of "=" begins; a "=" anywhere
  // before that is a stray byte.
  std::size_t symbols = text.size();
  while (symbols > 0 && text[symbols - 1] == '=') --symbols;
  const std::size_t padding = text.size() - symbols;
  for (std::size_t i = 0; i < symbols; ++i) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    if (kSymbolValue[b] == kNotSymbol) return std::unexpected(Base64Error{Base64Error::Kind::InvalidByte, i, b});
  }
  // One leftover symbol carries only 6 bits, too few for a byte; 2 or 3 leftover symbols give 1 or
  // 2 bytes.
  if (symbols % 4 == 1) return std::unexpected(Base64Error{Base64Error::Kind::InvalidLength, symbols, 0});
  // Example: 6 symbols leave 2 over, so exactly two "=" must follow.
  const std::size_t wanted_padding = symbols % 4 == 0 ? 0 : 4 - symbols % 4;
  if (padding != wanted_padding) return std::unexpected(Base64Error{Base64Error::Kind::InvalidPadding, 0, 0});

  std::vector<std::uint8_t> out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    // Each symbol adds 6 bits; once 8 are held, the top 8 go out as a byte and are masked off, so
    // acc never holds more than 13 bits.
    acc = (acc << 6) | kSymbolValue[static_cast<std::uint8_t>(text[i])];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits belong to no byte: a canonical text has them clear.
  if (bits > 0 && acc != 0) {
    const std::size_t last = symbols - 1;
    return std::unexpected(
        Base64Error{Base64Error::Kind::InvalidLastSymbol, last, static_cast<std::uint8_t>(text[last])});
  }
  return out;
}

}  // namespace orvel::base
