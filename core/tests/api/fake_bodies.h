// Bodies for the fake forum's answers and records: text as a JSON string,
// binary bytes in base64 (body_b64 in answers and in request records).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace orvel::core::testing {

inline constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

inline std::string base64_encode(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kBase64Alphabet[(n >> shift) & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = std::uint8_t(bytes[i]) << 16;
    if (rest == 2) n |= std::uint8_t(bytes[i + 1]) << 8;
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += rest == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

inline std::string base64_decode(std::string_view text) {
  std::string out;
  std::uint32_t n = 0;
  int bits = 0;
  for (char c : text) {
    const auto v = kBase64Alphabet.find(c);
    if (v == std::string_view::npos) continue;  // padding
    n = (n << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((n >> bits) & 0xFF);
    }
  }
  return out;
}

// An answer of status 200 with this text as its body.
inline std::string body_answer(std::string_view text) {
  std::string body;
  base::append_json_string(body, text);
  return R"({"body":)" + body + "}";
}

}  // namespace orvel::core::testing
