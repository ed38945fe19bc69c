/*
 * Creates, parses, prints and hashes 128-bit segment ids. Random ids come from a per-thread 64-bit
 * Mersenne Twister seeded once from std::random_device. parse accepts four text layouts and fills
 * the same 16 bytes that uuid_string prints back as 32 lowercase hex digits.
 */
#include "search/src/index/segment_id.h"

#include <cstring>
#include <random>

#include "search/common/debug_text.h"
#include "base/text.h"

namespace sorvik {

SegmentId SegmentId::generate_random() {
  // thread_local gives each thread its own generator, so concurrent calls need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  Bytes b;
  const std::uint64_t hi = rng(), lo = rng();
  // The two draws are copied in native byte order: bytes 0–7 come from hi and bytes 8–15 from lo.
  std::memcpy(b.data(), &hi, 8);
  std::memcpy(b.data() + 8, &lo, 8);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return SegmentId(b);
}

std::expected<SegmentId, std::string> SegmentId::parse(std::string_view text) {
  std::string_view body = text;
  bool hyphenated = true;
  // Only the length picks the layout. Braces and the URN prefix both leave a 36-character
  // hyphenated body.
  switch (text.size()) {
    case 32: hyphenated = false; break;
    case 36: break;
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::unexpected(std::string("invalid braces around the UUID"));
      body = text.substr(1, 36);
      break;
    case 45:
      if (text.substr(0, 9) != "urn:uuid:") return std::unexpected(std::string("invalid URN prefix, expected `urn:uuid:`"));
      body = text.substr(9);
      break;
    default:
      return std::unexpected("invalid length: expected length 32 for simple format, found " +
                             std::to_string(text.size()));
  }
  Bytes bytes{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    // Hyphens at body offsets 8, 13, 18 and 23 split the 8-4-4-4-12 groups. Reported positions are
    // 1-based within the body, not the whole text.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') return std::unexpected("invalid group separator at " + std::to_string(i + 1));
      continue;
    }
    const int v = orvel::base::hex_digit_value(c);
    if (v < 0) {
      return std::unexpected("invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
                             "found " + debug_quote(std::string_view(&c, 1)) + " at " + std::to_string(i + 1));
    }
    // Even nibbles fill the high half and odd ones the low: "a5" gives byte 0xA5. 32 digits fill
    // all 16 bytes.
    bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] | (v << (nibble % 2 ? 0 : 4)));
    ++nibble;
  }
  return SegmentId(bytes);
}

std::string SegmentId::uuid_string() const {
  std::string out;
  out.reserve(32);
  for (std::uint8_t b : bytes_) {
    out.push_back(orvel::base::hex_digit(b >> 4));
    out.push_back(orvel::base::hex_digit(b & 0xF));
  }
  return out;
}

std::string SegmentId::short_uuid_string() const { return uuid_string().substr(0, 8); }

std::string SegmentId::to_hyphenated() const {
  const std::string s = uuid_string();
  return s.substr(0, 8) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4) + "-" + s.substr(16, 4) + "-" + s.substr(20);
}

std::string SegmentId::debug() const { return "Seg(" + debug_quote(short_uuid_string()) + ")"; }

std::size_t SegmentIdHash::operator()(const SegmentId& id) const {
  std::uint64_t a, b;
  std::memcpy(&a, id.bytes().data(), 8);
  std::memcpy(&b, id.bytes().data() + 8, 8);
  // b is multiplied by a constant before the xor, so equal halves do not cancel to zero.
  return std::hash<std::uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ULL));
}

}  // namespace sorvik
