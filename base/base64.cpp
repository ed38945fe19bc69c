#include "base/base64.h"

#include <array>

namespace orvel::base {
namespace {

constexpr std::uint8_t kNotBase64 = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kNotBase64;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr auto kDecode = make_decode_table();

}  // namespace

std::string base64_error_text(const Base64Error& error) {
  switch (error.kind) {
    case Base64Error::Kind::InvalidByte:
      return "InvalidByte(" + std::to_string(error.offset) + ", " + std::to_string(error.byte) + ")";
    case Base64Error::Kind::InvalidLength:
      return "InvalidLength(" + std::to_string(error.offset) + ")";
    case Base64Error::Kind::InvalidLastSymbol:
      return "InvalidLastSymbol(" + std::to_string(error.offset) + ", " + std::to_string(error.byte) + ")";
    case Base64Error::Kind::InvalidPadding:
      return "InvalidPadding";
  }
  return "InvalidPadding";
}

std::expected<std::vector<std::uint8_t>, Base64Error> decode_base64(std::string_view text) {
  const auto byte_at = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::size_t symbols = 0;
  while (symbols < text.size() && kDecode[byte_at(symbols)] != kNotBase64) ++symbols;
  if (symbols < text.size() && text[symbols] != '=') {
    return std::unexpected(Base64Error{Base64Error::Kind::InvalidByte, symbols, byte_at(symbols)});
  }
  for (std::size_t i = symbols; i < text.size(); ++i) {
    if (text[i] != '=') return std::unexpected(Base64Error{Base64Error::Kind::InvalidByte, i, byte_at(i)});
  }
  const std::size_t tail = symbols % 4;  // symbols of the last, partial group
  const std::size_t padding = text.size() - symbols;
  if (tail == 1) return std::unexpected(Base64Error{Base64Error::Kind::InvalidLength, text.size(), 0});
  if ((tail == 0 && padding != 0) || (tail != 0 && padding != 4 - tail)) {
    return std::unexpected(Base64Error{Base64Error::Kind::InvalidPadding});
  }
  if (tail != 0) {
    // Two symbols carry one byte (4 bits spare), three carry two (2 spare).
    const std::uint8_t spare_mask = tail == 2 ? 0x0F : 0x03;
    const std::size_t last = symbols - 1;
    if ((kDecode[byte_at(last)] & spare_mask) != 0) {
      return std::unexpected(Base64Error{Base64Error::Kind::InvalidLastSymbol, last, byte_at(last)});
    }
  }
  std::vector<std::uint8_t> out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int held = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    bits = (bits << 6) | kDecode[byte_at(i)];
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> held));
    }
  }
  return out;
}

}  // namespace orvel::base
