// The values section of 128-bit columns (IP addresses, the 16 bytes of the
// IPv6 form read as a big-endian number): the few stretches of the number
// line that hold values are numbered one after another from code 1, the
// empty stretches between them are cut out, and the codes are bit-packed.
//
//   section  := VInt num_vals, codec byte 1, body
//   body     := codes, footer, u32 LE footer length (the 8 zero bytes included)
//   codes    := num_vals codes at num_bits each (bitpacker.h layout)
//   footer   := 8 zero bytes, VInt128 min_value, VInt128 max_value,
//               VInt128 num_vals, byte num_bits, VInt range count,
//               (VInt128 start - previous end, VInt128 end - start)*
//
// VInt128 is the engine VInt (vint.h) over 128 bits, 1 to 19 bytes. The
// first range's "previous end" is 0. Range k covers start..end (both
// included); its first code is 1 plus the lengths of the ranges before it,
// so codes keep the order of the values, and code 0 is never written.
//
// Example: no values at all is the section 80 01, then the body
//   00 00 00 00 00 00 00 00  80 80 80 01  81 80 80  0F 00 00 00
// (one range 0..0, codes one bit wide, none stored).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "search/columnar/column_values.h"
#include "search/columnar/u64_codecs.h"
#include "search/common/io_error.h"
#include "search/common/owned_bytes.h"

namespace sorvik {

// Addresses are read and written as their 128-bit numbers: the 16 bytes of
// the IPv6 form (IPv4 addresses mapped into it) read big-endian, so that
// numeric order is address order.
using u128 = unsigned __int128;

u128 ip_bytes_to_u128(const std::array<std::uint8_t, 16>& addr);
std::array<std::uint8_t, 16> u128_to_ip_bytes(u128 value);

// Each gap cut out of the number line must save at least this many bits of
// codes over all values.
inline constexpr std::uint64_t kCompactSpaceCostPerGapBits = 36;

struct RangeMapping {
  u128 start;  // first value, included
  u128 end;    // last value, included
  std::uint32_t compact_start;

  friend bool operator==(const RangeMapping&, const RangeMapping&) = default;
};

// Ranges ascending, disjoint and never adjacent; the first code is 1.
class CompactSpace {
 public:
  explicit CompactSpace(std::vector<RangeMapping> ranges) : ranges_(std::move(ranges)) {}

  const std::vector<RangeMapping>& ranges() const { return ranges_; }

  // The code of a covered value; for a value in no range, the number of
  // ranges below it (where it would be inserted).
  std::expected<std::uint32_t, std::size_t> u128_to_compact(u128 value) const;
  // The value of a code. A code below the first (0, only in corrupt data)
  // reads as the first range's start.
  u128 compact_to_u128(std::uint32_t code) const;
  // The code of the last value of the last range.
  std::uint32_t top_code() const;

 private:
  std::vector<RangeMapping> ranges_;
};

// Chooses the gaps for the distinct values (ascending) among total_count
// values. A set that cannot be brought within 32-bit codes is beyond the
// codec's limit: a fatal error.
CompactSpace build_compact_space(std::span<const u128> sorted_distinct, std::uint32_t total_count,
                                 std::uint64_t cost_per_gap_bits);

// The writer: train over the values, then write the body over the same
// values in the same order.
class CompactSpaceCompressor {
 public:
  static CompactSpaceCompressor train(std::span<const u128> values);

  // A value in no range (the values differ from the trained ones) is
  // InvalidData "Could not convert value to compact_space. This is a bug."
  std::expected<void, IoError> write(std::span<const u128> values, ColumnSink& sink) const;

  const CompactSpace& space() const { return space_; }
  std::uint8_t num_bits() const { return num_bits_; }
  std::uint32_t num_vals() const { return num_vals_; }

 private:
  CompactSpaceCompressor(CompactSpace space, std::uint8_t num_bits, u128 min, u128 max, std::uint32_t num_vals)
      : space_(std::move(space)), num_bits_(num_bits), min_value_(min), max_value_(max), num_vals_(num_vals) {}

  CompactSpace space_;
  std::uint8_t num_bits_;
  u128 min_value_;
  u128 max_value_;
  std::uint32_t num_vals_;
};

// The whole section: header and body.
std::expected<void, IoError> serialize_compact_space_column(std::span<const u128> values, ColumnSink& sink);

template <ByteSink S>
std::expected<void, IoError> serialize_compact_space_column(std::span<const u128> values, S& sink) {
  ColumnSinkOf<S> dyn(sink);
  return serialize_compact_space_column(values, static_cast<ColumnSink&>(dyn));
}

// Readers over the body (after the header). Bodies the stored lengths cannot
// describe are errors: a footer length below 8 or a missing width byte
// UnexpectedEof "failed to fill whole buffer"; a truncated VInt InvalidData
// "Reach end of buffer while reading VInt"; fewer than 4 bytes, a footer
// longer than the body, a width above 32, no range, more ranges than the
// footer can hold, or fewer code bytes than num_vals needs, InvalidData.
std::expected<std::shared_ptr<const ColumnValues<u128>>, IoError> open_compact_space_values(OwnedBytes body);
// The same body as its u64 codes, which keep the order of the addresses.
std::expected<std::shared_ptr<const ColumnValues<std::uint64_t>>, IoError> open_compact_space_codes(OwnedBytes body);

// Reads the header off a section: the VInt value count, then the codec
// byte, which must be 1 (InvalidData "Unknown code `{code}.`"; missing:
// UnexpectedEof "failed to fill whole buffer"). Returns the body.
std::expected<OwnedBytes, IoError> skip_compact_space_header(OwnedBytes section);

}  // namespace sorvik
