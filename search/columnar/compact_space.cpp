/*
 * Implements the 128-bit compact-space codec. On the write side, train deduplicates the values and
 * build_compact_space greedily cuts gaps out of the number line while each cut pays for itself in
 * saved code bits. space_from_gaps then numbers what remains as ascending ranges from code 1, and
 * write bit-packs each value's code and appends a footer holding the bounds, the count, the width
 * and the ranges as deltas. On the read side, open_body checks that footer and builds one shared
 * CompactSpaceBody. It is exposed either as u128 values or as order-keeping u64 codes, and both
 * answer range queries by turning value bounds into a code interval.
 */
#include "search/columnar/compact_space.h"

#include <algorithm>
#include <bit>
#include <queue>
#include <set>
#include <string>

#include "base/panic.h"
#include "search/bitpacker/bitpacker.h"
#include "search/common/coding.h"
#include "search/common/vint.h"

namespace sorvik {

namespace {

constexpr u128 kU128Max = ~u128{0};
// Nineteen seven-bit groups give 133 bits, the fewest that hold 128.
constexpr std::size_t kMaxVInt128Len = 19;
// The footer opens with this many zero bytes; they count in its stored length and readers skip
// them.
constexpr std::size_t kFooterZeroBytes = 8;

IoError invalid_data(std::string message) { return IoError(IoErrorKind::InvalidData, std::move(message)); }
IoError short_buffer() { return IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"); }

// Bits needed to write v, 0 for 0: 255 gives 8, 2^64 gives 65.
unsigned significant_bits(u128 v) {
  const auto high = static_cast<std::uint64_t>(v >> 64);
  if (high != 0) return 128 - static_cast<unsigned>(std::countl_zero(high));
  return 64 - static_cast<unsigned>(std::countl_zero(static_cast<std::uint64_t>(v)));
}

// Low groups first, and only the last byte has 0x80 set as the stop mark: 300 becomes 2C 82, and 0
// becomes 80.
void vint128_encode(u128 value, std::vector<std::uint8_t>& out) {
  while (true) {
    const auto group = static_cast<std::uint8_t>(value & 0x7F);
    value >>= 7;
    if (value == 0) {
      out.push_back(group | 0x80);
      return;
    }
    out.push_back(group);
  }
}

// Advances *data past the VInt only on success; on a truncated input, more than 19 bytes or a
// final group above two bits, the span stays as it was and an error is returned.
std::expected<u128, IoError> vint128_read(std::span<const std::uint8_t>* data) {
  u128 value = 0;
  unsigned shift = 0;
  for (std::size_t i = 0; i < data->size() && i < kMaxVInt128Len; ++i) {
    const std::uint8_t b = (*data)[i];
    const u128 group = b & 0x7F;
    // The nineteenth byte carries only the top two bits.
    if (shift == 126 && group > 3) break;
    value |= group << shift;
    if (b & 0x80) {
      *data = data->subspan(i + 1);
      return value;
    }
    shift += 7;
  }
  return std::unexpected(invalid_data("Reach end of buffer while reading VInt"));
}

// A stretch of absent values, both ends included.
struct Gap {
  u128 start;
  u128 end;
  u128 size() const { return end - start + 1; }
};

// Walks the gaps in start order with a cursor, and turns each stretch between the cursor and the
// next gap into a range whose codes follow the previous range's. For example, gaps 0..9 and
// 21..max leave one range 10..20 with codes 1..11.
CompactSpace space_from_gaps(std::vector<Gap> gaps) {
  std::sort(gaps.begin(), gaps.end(), [](const Gap& a, const Gap& b) { return a.start < b.start; });
  std::vector<RangeMapping> ranges;
  std::uint32_t next_code = 1;
  auto add_range = [&](u128 start, u128 end) {
    ranges.push_back({start, end, next_code});
    next_code += static_cast<std::uint32_t>(end - start + 1);
  };
  // No gaps, which build_compact_space gives for no values, becomes the single range 0..0, so
  // top_code is 1.
  if (gaps.empty()) {
    add_range(0, 0);
    return CompactSpace(std::move(ranges));
  }
  u128 cursor = 0;  // first value not yet placed in a range or gap
  bool at_end = false;
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    const Gap& g = gaps[i];
    // Gaps are bounded by present values: two never touch.
    if (at_end || (i > 0 && g.start <= cursor)) orvel::base::panic("overlapping or adjacent ranges detected");
    // A gap starting exactly at the cursor, such as one from 0, adds no range before it.
    if (g.start > cursor) add_range(cursor, g.start - 1);
    // A gap reaching the top of the line leaves nothing after it, so any later gap panics above.
    if (g.end == kU128Max) {
      at_end = true;
    } else {
      cursor = g.end + 1;
    }
  }
  // The values after the last gap, up to the top of the line, form the final range.
  if (!at_end) add_range(cursor, kU128Max);
  return CompactSpace(std::move(ranges));
}

// The stored body, shared by the value and the code readers.
struct CompactSpaceBody {
  CompactSpace space;
  // Only the packed codes; the footer is sliced off.
  OwnedBytes codes;
  BitUnpacker unpacker;
  u128 min_value;
  u128 max_value;
  std::uint32_t num_vals;

  std::uint32_t code(std::uint32_t idx) const {
    return static_cast<std::uint32_t>(unpacker.get(idx, codes.as_slice()));
  }

  // Indexes i in [from, min(to, num_vals)) whose value lies in lo..hi.
  void indexes_with_value_in(u128 lo, u128 hi, std::uint32_t from, std::uint32_t to,
                             std::vector<std::uint32_t>& out) const {
    if (lo > hi) return;
    to = std::min(to, num_vals);
    if (from >= to) return;
    const auto lo_code = space.u128_to_compact(lo);
    const auto hi_code = space.u128_to_compact(hi);
    // Both bounds in one gap: no stored value lies between them.
    if (!lo_code && !hi_code && lo_code.error() == hi_code.error()) return;
    const auto& ranges = space.ranges();
    std::uint32_t lo_c;
    // A lower bound in a gap starts at the first code of the range above it; with no range above,
    // nothing matches.
    if (lo_code) {
      lo_c = *lo_code;
    } else if (lo_code.error() < ranges.size()) {
      lo_c = ranges[lo_code.error()].compact_start;
    } else {
      return;
    }
    std::uint32_t hi_c;
    // An upper bound in a gap ends at the last code of the range below it. With ranges 10..20
    // (codes 1..11) and 50..60 (codes 12..22), lo 30 and hi 55 give codes 12..17.
    if (hi_code) {
      hi_c = *hi_code;
    } else if (hi_code.error() > 0) {
      const RangeMapping& below = ranges[hi_code.error() - 1];
      hi_c = below.compact_start + static_cast<std::uint32_t>(below.end - below.start);
    } else {
      return;
    }
    if (lo_c > hi_c) return;
    std::vector<std::uint32_t> hits;
    // The unpacker filters rows from..to by code, and the hits are appended after whatever out
    // already holds.
    unpacker.row_ids_in_value_range(lo_c, hi_c, from, to, codes.as_slice(), hits);
    out.insert(out.end(), hits.begin(), hits.end());
  }
};

class CompactSpaceValues final : public ColumnValues<u128> {
 public:
  explicit CompactSpaceValues(std::shared_ptr<const CompactSpaceBody> body) : body_(std::move(body)) {}

  // The code is mapped back through the ranges to its 128-bit value.
  u128 get_val(std::uint32_t idx) const override { return body_->space.compact_to_u128(body_->code(idx)); }
  void indexes_with_value_in(u128 lo, u128 hi, std::uint32_t from, std::uint32_t to,
                             std::vector<std::uint32_t>& out) const override {
    body_->indexes_with_value_in(lo, hi, from, to, out);
  }
  u128 smallest_value() const override { return body_->min_value; }
  u128 largest_value() const override { return body_->max_value; }
  std::uint32_t value_count() const override { return body_->num_vals; }

 private:
  std::shared_ptr<const CompactSpaceBody> body_;
};

class CompactSpaceCodes final : public ColumnValues<std::uint64_t> {
 public:
  explicit CompactSpaceCodes(std::shared_ptr<const CompactSpaceBody> body) : body_(std::move(body)) {}

  std::uint64_t get_val(std::uint32_t idx) const override { return body_->code(idx); }
  void indexes_with_value_in(std::uint64_t lo, std::uint64_t hi, std::uint32_t from, std::uint32_t to,
                             std::vector<std::uint32_t>& out) const override {
    // Through the values, so that codes outside every range (corrupt data)
    // are judged as the value reader judges them.
    const auto clamp = [](std::uint64_t c) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(c, 0xFFFFFFFFu)); };
    const u128 lo_v = body_->space.compact_to_u128(clamp(lo));
    const u128 hi_v = body_->space.compact_to_u128(clamp(hi));
    // Reversed bounds select nothing.
    if (hi_v < lo_v) return;
    body_->indexes_with_value_in(lo_v, hi_v, from, to, out);
  }
  std::uint64_t smallest_value() const override { return code_of(body_->min_value); }
  std::uint64_t largest_value() const override { return code_of(body_->max_value); }
  std::uint32_t value_count() const override { return body_->num_vals; }

 private:
  // The bounds are stored values and so covered; a corrupt footer gives 0.
  std::uint64_t code_of(u128 v) const { return body_->space.u128_to_compact(v).value_or(0); }

  std::shared_ptr<const CompactSpaceBody> body_;
};

// The last four bytes give the footer length, zero bytes included, and the codes take everything
// before the footer. For example, a 30-byte body with footer length 15 has 11 code bytes and a
// 7-byte footer read from offset 19.
std::expected<std::shared_ptr<const CompactSpaceBody>, IoError> open_body(OwnedBytes body) {
  if (body.len() < 4) return std::unexpected(invalid_data("Compact space body shorter than its footer length"));
  const std::size_t footer_end = body.len() - 4;
  const std::uint32_t footer_len = read_u32_le(body.data() + footer_end);
  if (footer_len > footer_end) return std::unexpected(invalid_data("Compact space footer longer than its body"));
  if (footer_len < kFooterZeroBytes) return std::unexpected(short_buffer());
  const std::size_t codes_len = footer_end - footer_len;
  std::span<const std::uint8_t> footer = body.as_slice().subspan(codes_len + kFooterZeroBytes, footer_len - kFooterZeroBytes);

  auto min_value = vint128_read(&footer);
  if (!min_value) return std::unexpected(min_value.error());
  auto max_value = vint128_read(&footer);
  if (!max_value) return std::unexpected(max_value.error());
  auto num_vals = vint128_read(&footer);
  if (!num_vals) return std::unexpected(num_vals.error());
  if (footer.empty()) return std::unexpected(short_buffer());
  const std::uint8_t num_bits = footer[0];
  footer = footer.subspan(1);
  // Codes are read as u32, so wider widths are rejected.
  if (num_bits > 32) return std::unexpected(invalid_data("Invalid bit width"));
  auto num_ranges = vint_read_u64(&footer);
  if (!num_ranges) return std::unexpected(num_ranges.error());
  // Each range takes at least two bytes: a count beyond that is corrupt and
  // must not size an allocation.
  if (*num_ranges == 0 || *num_ranges > footer.size() / 2) {
    return std::unexpected(invalid_data("Compact space ranges do not fit its footer"));
  }
  std::vector<RangeMapping> ranges;
  ranges.reserve(*num_ranges);
  // The ranges are rebuilt from the deltas write stored, numbering codes from 1 and advancing by
  // each range's length plus one, as space_from_gaps numbers them.
  u128 previous_end = 0;
  std::uint32_t next_code = 1;
  for (std::uint64_t k = 0; k < *num_ranges; ++k) {
    auto gap = vint128_read(&footer);
    if (!gap) return std::unexpected(gap.error());
    auto len = vint128_read(&footer);
    if (!len) return std::unexpected(len.error());
    const u128 start = previous_end + *gap;
    const u128 end = start + *len;
    ranges.push_back({start, end, next_code});
    next_code += static_cast<std::uint32_t>(*len + 1);
    previous_end = end;
  }
  const auto count = static_cast<std::uint32_t>(*num_vals);
  // The codes need count times width bits, rounded up to bytes: 10 values at 5 bits need 7 bytes.
  if ((std::uint64_t{count} * num_bits + 7) / 8 > codes_len) {
    return std::unexpected(invalid_data("Packed data shorter than its row count"));
  }
  return std::make_shared<const CompactSpaceBody>(CompactSpaceBody{CompactSpace(std::move(ranges)),
                                                                  body.slice(0, codes_len), BitUnpacker(num_bits),
                                                                  *min_value, *max_value, count});
}

}  // namespace

// Big-endian, so byte 0 is the most significant: ::1 gives 1.
u128 ip_bytes_to_u128(const std::array<std::uint8_t, 16>& addr) {
  u128 v = 0;
  for (std::uint8_t b : addr) v = (v << 8) | b;
  return v;
}

// The inverse of ip_bytes_to_u128: the low byte goes to addr[15].
std::array<std::uint8_t, 16> u128_to_ip_bytes(u128 value) {
  std::array<std::uint8_t, 16> addr;
  for (int i = 15; i >= 0; --i) {
    addr[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
  return addr;
}

// Only the last range starting at or below the value can hold it. With ranges 10..20 (code 1) and
// 50..60 (code 12), 55 gives 17, 30 gives the error 1 and 5 gives the error 0.
std::expected<std::uint32_t, std::size_t> CompactSpace::u128_to_compact(u128 value) const {
  const auto above = std::upper_bound(ranges_.begin(), ranges_.end(), value,
                                      [](u128 v, const RangeMapping& r) { return v < r.start; });
  const auto pos = static_cast<std::size_t>(above - ranges_.begin());
  if (pos > 0) {
    const RangeMapping& r = ranges_[pos - 1];
    if (value <= r.end) return r.compact_start + static_cast<std::uint32_t>(value - r.start);
  }
  return std::unexpected(pos);
}

// Finds the last range whose first code is at or below code, then offsets into it; for the ranges
// above, code 12 reads 50.
u128 CompactSpace::compact_to_u128(std::uint32_t code) const {
  const auto above = std::upper_bound(ranges_.begin(), ranges_.end(), code,
                                      [](std::uint32_t c, const RangeMapping& r) { return c < r.compact_start; });
  if (above == ranges_.begin()) return ranges_.front().start;
  const RangeMapping& r = *(above - 1);
  return r.start + (code - r.compact_start);
}

// Codes ascend with the ranges, so the last range ends on the largest code.
std::uint32_t CompactSpace::top_code() const {
  const RangeMapping& r = ranges_.back();
  return r.compact_start + static_cast<std::uint32_t>(r.end - r.start);
}

// The gaps below min and above max are always cut, since no value lies there. Inner candidates are
// taken largest first and staged until removing them lowers the bit width of the remaining span. A
// stage is kept only if the width is still above 32, or if the bits saved over all values exceed
// cost_per_gap_bits for each staged gap. With cost 36 and 1000 values, one gap that saves a bit is
// kept, since 36 < 1000.
CompactSpace build_compact_space(std::span<const u128> sorted_distinct, std::uint32_t total_count,
                                 std::uint64_t cost_per_gap_bits) {
  std::vector<Gap> chosen;
  if (sorted_distinct.empty()) return space_from_gaps(std::move(chosen));

  const auto by_size = [](const Gap& a, const Gap& b) { return a.size() < b.size(); };
  std::priority_queue<Gap, std::vector<Gap>, decltype(by_size)> candidates(by_size);
  for (std::size_t i = 1; i < sorted_distinct.size(); ++i) {
    const u128 a = sorted_distinct[i - 1];
    const u128 b = sorted_distinct[i];
    // At least three values missing between the neighbours.
    if (b - a >= 4) candidates.push({a + 1, b - 1});
  }
  const u128 min = sorted_distinct.front();
  const u128 max = sorted_distinct.back();
  // The span counts min..max inclusive and saturates when that is the whole line.
  u128 span = max - min == kU128Max ? kU128Max : max - min + 1;
  if (min > 0) chosen.push_back({0, min - 1});
  if (max < kU128Max) chosen.push_back({max + 1, kU128Max});

  unsigned bits = significant_bits(span);
  std::vector<Gap> staged;
  u128 staged_sum = 0;
  while (!candidates.empty()) {
    staged.push_back(candidates.top());
    candidates.pop();
    staged_sum += staged.back().size();
    const u128 new_span = span - staged_sum;
    const unsigned new_bits = significant_bits(new_span);
    // Gaps that do not yet lower the width stay staged and add up with the next ones.
    if (new_bits == bits) continue;
    const bool pays =
        bits > 32 || staged.size() * cost_per_gap_bits < std::uint64_t{bits - new_bits} * total_count;
    if (!pays) continue;
    chosen.insert(chosen.end(), staged.begin(), staged.end());
    staged.clear();
    staged_sum = 0;
    span = new_span;
    bits = new_bits;
  }
  // If all candidates are used and the codes still need more than 32 bits, the set cannot be
  // encoded.
  if (bits > 32) orvel::base::panic("assertion failed: amplitude_bits <= 32");
  return space_from_gaps(std::move(chosen));
}

// The ranges come from the distinct values, while the count and cost use every value, duplicates
// included.
CompactSpaceCompressor CompactSpaceCompressor::train(std::span<const u128> values) {
  const std::set<u128> distinct(values.begin(), values.end());
  const std::vector<u128> sorted(distinct.begin(), distinct.end());
  const auto num_vals = static_cast<std::uint32_t>(values.size());
  CompactSpace space = build_compact_space(sorted, num_vals, kCompactSpaceCostPerGapBits);
  const std::uint32_t top = space.top_code();
  // The width of the top code: top 11 gives 4 bits, and no values gives top 1 and so 1 bit.
  const auto num_bits = static_cast<std::uint8_t>(32 - std::countl_zero(top));
  const u128 min = sorted.empty() ? 0 : sorted.front();
  const u128 max = sorted.empty() ? 0 : sorted.back();
  // The last range must end on the largest value, so that value has to map to the top code.
  if (!sorted.empty() && space.u128_to_compact(max) != top) {
    orvel::base::panic("could not convert max value to compact space");
  }
  return CompactSpaceCompressor(std::move(space), num_bits, min, max, num_vals);
}

// Each value's code is bit-packed in input order, and the packer is closed before the footer is
// built.
std::expected<void, IoError> CompactSpaceCompressor::write(std::span<const u128> values, ColumnSink& sink) const {
  BitPacker packer;
  for (u128 v : values) {
    const auto code = space_.u128_to_compact(v);
    if (!code) return std::unexpected(invalid_data("Could not convert value to compact_space. This is a bug."));
    if (auto r = packer.write(*code, num_bits_, sink); !r) return r;
  }
  if (auto r = packer.close(sink); !r) return r;
  std::vector<std::uint8_t> footer(kFooterZeroBytes, 0);
  vint128_encode(min_value_, footer);
  vint128_encode(max_value_, footer);
  vint128_encode(num_vals_, footer);
  footer.push_back(num_bits_);
  vint_encode_u64(space_.ranges().size(), footer);
  u128 previous_end = 0;
  for (const RangeMapping& r : space_.ranges()) {
    // Each range is stored as the distance from the previous range's end (0 before the first
    // range) and its length minus one.
    vint128_encode(r.start - previous_end, footer);
    vint128_encode(r.end - r.start, footer);
    previous_end = r.end;
  }
  // The length is taken before its own four bytes are appended, so the footer length open_body
  // reads excludes them.
  append_u32_le(footer, static_cast<std::uint32_t>(footer.size()));
  return sink.write(footer);
}

// The header is the VInt count and the codec byte 1 that skip_compact_space_header checks,
// followed by the body.
std::expected<void, IoError> serialize_compact_space_column(std::span<const u128> values, ColumnSink& sink) {
  const CompactSpaceCompressor compressor = CompactSpaceCompressor::train(values);
  std::vector<std::uint8_t> header;
  vint_encode_u64(compressor.num_vals(), header);
  header.push_back(1);
  if (auto r = sink.write(header); !r) return r;
  return compressor.write(values, sink);
}

// The values reader and the codes reader below open the same body and differ only in the view they
// wrap it in.
std::expected<std::shared_ptr<const ColumnValues<u128>>, IoError> open_compact_space_values(OwnedBytes body) {
  auto opened = open_body(std::move(body));
  if (!opened) return std::unexpected(opened.error());
  return std::make_shared<const CompactSpaceValues>(std::move(*opened));
}

std::expected<std::shared_ptr<const ColumnValues<std::uint64_t>>, IoError> open_compact_space_codes(OwnedBytes body) {
  auto opened = open_body(std::move(body));
  if (!opened) return std::unexpected(opened.error());
  return std::make_shared<const CompactSpaceCodes>(std::move(*opened));
}

std::expected<OwnedBytes, IoError> skip_compact_space_header(OwnedBytes section) {
  std::span<const std::uint8_t> rest = section.as_slice();
  if (auto count = vint_read_u64(&rest); !count) return std::unexpected(count.error());
  if (rest.empty()) return std::unexpected(short_buffer());
  if (rest[0] != 1) return std::unexpected(invalid_data("Unknown code `" + std::to_string(rest[0]) + ".`"));
  // The body starts just after the codec byte: a count of 300 takes two VInt bytes, so the body
  // begins at offset 3.
  const std::size_t at = section.len() - rest.size() + 1;
  return section.slice(at, section.len());
}

}  // namespace sorvik
