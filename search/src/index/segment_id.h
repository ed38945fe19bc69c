// The random 128-bit name of a segment.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace sorvik {

class SegmentId {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  explicit SegmentId(Bytes bytes) : bytes_(bytes) {}
  // A random version-4 UUID.
  static SegmentId generate_random();
  // Accepts 32 hex digits, the 36-character hyphenated form, that form in
  // braces, or after "urn:uuid:"; digits in either case. The error is a
  // description of what was wrong.
  static std::expected<SegmentId, std::string> parse(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  std::string uuid_string() const;        // 32 lowercase hex digits
  std::string short_uuid_string() const;  // the first 8 of them
  std::string to_hyphenated() const;      // 8-4-4-4-12
  std::string debug() const;              // Seg("0a1b2c3d")

  friend auto operator<=>(const SegmentId&, const SegmentId&) = default;

 private:
  Bytes bytes_;
};

struct SegmentIdHash {
  std::size_t operator()(const SegmentId& id) const;
};

}  // namespace sorvik
