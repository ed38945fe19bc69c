// Raw HTTP/2 bytes for tests and benchmarks that play a client the usual
// libraries would not be: frames written by hand, HPACK without Huffman.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvel::base::testing {

// frame = length (3 bytes) type (1) flags (1) stream id (4) payload
inline std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                            std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>(payload.size() >> 16));
  out.push_back(static_cast<char>(payload.size() >> 8));
  out.push_back(static_cast<char>(payload.size()));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(stream >> shift));
  out += payload;
  return out;
}

// An HPACK string literal without Huffman coding: a 7-bit prefixed length,
// then the bytes.
inline std::string hpack_literal(std::string_view text) {
  std::string out;
  if (text.size() < 127) {
    out.push_back(static_cast<char>(text.size()));
  } else {
    out.push_back(static_cast<char>(127));
    std::size_t n = text.size() - 127;
    for (; n >= 128; n >>= 7) out.push_back(static_cast<char>((n & 0x7f) | 0x80));
    out.push_back(static_cast<char>(n));
  }
  out += text;
  return out;
}

// What a client sends to open `streams` calls of `path` that never end,
// each with about 60 KB of decoded headers from a few bytes: the preface,
// SETTINGS, then header blocks; the first puts a 4,000-byte header into the
// decoder's table, every block names it 15 times, one byte each.
inline std::string heavy_header_calls(std::string_view path, int streams) {
  const std::string base = "\x83\x86\x04" + hpack_literal(path) + "\x01" + hpack_literal("localhost") + "\x0f\x10" +
                           hpack_literal("application/grpc");
  const std::string insert = "\x40" + hpack_literal("x-heavy") + hpack_literal(std::string(4000, 'v'));
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0, "");
  for (int i = 0; i < streams; ++i) {
    const std::string block = base + (i == 0 ? insert : "") + std::string(15, '\xbe');
    out += h2_frame(1, 0x4, static_cast<std::uint32_t>(1 + 2 * i), block);  // END_HEADERS only
  }
  return out;
}

}  // namespace orvel::base::testing
