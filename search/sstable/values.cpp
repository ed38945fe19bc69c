/*
 * Encodes the range value section and decodes the range and block-address sections. The range
 * writer's boundaries reset per block, but its last end survives clear, so ranges stay contiguous
 * across the table. Boundaries are written as differences from the previous one, starting at 0.
 * The readers rebuild absolutes by running sums and return the bytes consumed, or nothing on a
 * missing vint or an impossible count.
 */
#include "search/sstable/values.h"

#include "base/panic.h"
#include "search/sstable/leb128.h"

namespace sorvik {

void RangeValues::Writer::push(const ByteRange& range) {
  if (last_end_ && range.start != *last_end_) {
    orvel::base::panic("assertion failed: ranges of a table must be contiguous");
  }
  // The first range also records its start, so n ranges give n + 1 boundaries.
  if (boundaries_.empty()) boundaries_.push_back(range.start);
  boundaries_.push_back(range.end);
  last_end_ = range.end;
}

void RangeValues::Writer::serialize(std::vector<std::uint8_t>& out) const {
  write_vint_sstable(boundaries_.size(), out);
  std::uint64_t previous = 0;
  for (std::uint64_t b : boundaries_) {
    write_vint_sstable(b - previous, out);
    previous = b;
  }
}

std::optional<std::size_t> RangeValues::Reader::load(std::span<const std::uint8_t> bytes) {
  ranges_.clear();
  auto rest = bytes;
  const auto n = read_vint_sstable(&rest);
  // Every boundary takes at least one byte: a count beyond the bytes left
  // is damage, and is refused before anything is reserved.
  if (!n || *n > rest.size()) return std::nullopt;
  if (*n > 0) {
    auto boundary = read_vint_sstable(&rest);
    if (!boundary) return std::nullopt;
    ranges_.reserve(*n - 1);
    // Example: boundaries 10, 15, 15, 20 arrive as 4 then 10, 5, 0, 5 and become 10..15, 15..15
    // and 15..20.
    for (std::uint64_t i = 1; i < *n; ++i) {
      const auto delta = read_vint_sstable(&rest);
      if (!delta) return std::nullopt;
      ranges_.push_back({*boundary, *boundary + *delta});
      *boundary += *delta;
    }
  }
  return bytes.size() - rest.size();
}

std::optional<std::size_t> BlockAddrValues::Reader::load(std::span<const std::uint8_t> bytes) {
  addrs_.clear();
  auto rest = bytes;
  const auto n = read_vint_sstable(&rest);
  if (!n || *n > rest.size() / 2) return std::nullopt;  // two bytes at least per entry
  auto start = read_vint_sstable(&rest);
  if (!start) return std::nullopt;
  addrs_.reserve(*n);
  std::uint64_t ordinal = 0;
  for (std::uint64_t i = 0; i < *n; ++i) {
    const auto len = read_vint_sstable(&rest);
    // A missing length skips the delta read, so the one check below covers both.
    const auto delta = len ? read_vint_sstable(&rest) : std::nullopt;
    if (!delta) return std::nullopt;
    ordinal += *delta;
    addrs_.push_back({*start, *start + *len, ordinal});
    *start += *len;
  }
  return bytes.size() - rest.size();
}

}  // namespace sorvik
