/*
 * Stores sstable block addresses in groups, each with one fixed-length meta record and a run of
 * bit-packed residuals. Within a group, the k-th block's start offset and first ordinal are taken
 * relative to the group's first block and predicted as k times a fitted slope. Only the biased
 * difference from that line is stored. get decodes one block of one group; binary_search_ord
 * searches the metas by first ordinal, then the blocks of one group.
 */
#include "search/sstable/block_addr_store.h"

#include <cstring>

#include "search/bitpacker/bitpacker.h"
#include "search/common/coding.h"

namespace sorvik {

namespace {

// read_bits shifts an eight-byte word right by up to seven bits, which leaves 57 bits, so no
// residual may be wider than 56.
constexpr unsigned kMaxWidth = 56;

struct Point {
  std::uint64_t k;
  std::uint64_t x;
};

// The slope of the line through the two points of least and greatest
// x / k, a later point winning ties.
std::uint32_t fit_slope(std::span<const Point> points) {
  if (points.empty()) return 0;
  std::size_t lo = 0, hi = 0;
  std::uint32_t lo_r = 0, hi_r = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto r = static_cast<std::uint32_t>(points[i].x / points[i].k);
    // Ratios are integer quotients. For points (1,100), (2,210) and (3,290) they are 100, 105 and
    // 96, so lo is the third point and hi the second.
    if (i == 0 || r <= lo_r) lo = i, lo_r = r;
    if (i == 0 || r >= hi_r) hi = i, hi_r = r;
  }
  const std::uint64_t d = points[lo].k + points[hi].k;
  // Rounds the combined ratio to nearest. For the example, (290+210+2)/5 gives slope 100, and the
  // deviations are 0, 10 and 10.
  return static_cast<std::uint32_t>((points[lo].x + points[hi].x + d / 2) / d);
}

std::uint64_t deviation(const Point& p, std::uint32_t slope) {
  const std::uint64_t line = p.k * slope;
  return p.x >= line ? p.x - line : line - p.x;
}

// Bits per residual: one more than the largest deviation needs, so that a
// deviation below the line fits once 2^(w-1) is added.
std::expected<std::uint8_t, IoError> fit_width(std::span<const Point> points, std::uint32_t slope) {
  // A one-block group has no ordinal points. Giving it width 1 rather than 0 keeps decode's
  // nonzero-width check passing.
  if (points.empty()) return 1;
  std::uint64_t largest = 0;
  for (const auto& p : points) largest = std::max(largest, deviation(p, slope));
  const unsigned width = compute_num_bits(largest) + 1u;
  if (width > kMaxWidth) {
    return std::unexpected(IoError(IoErrorKind::InvalidInput, "sstable block addresses stray too far to index"));
  }
  return static_cast<std::uint8_t>(width);
}

// width bits at bit offset `bit`, least significant first; requires the
// bits inside data and width at most 56.
std::uint64_t read_bits(std::span<const std::uint8_t> data, std::uint64_t bit, unsigned width) {
  const std::size_t byte = static_cast<std::size_t>(bit / 8);
  std::uint8_t word[8] = {};
  // Only the bytes left in data are copied into a zeroed word, so reading the last residual never
  // goes past the end.
  std::memcpy(word, data.data() + byte, std::min<std::size_t>(8, data.size() - byte));
  return (read_u64_le(word) >> (bit % 8)) & ((std::uint64_t{1} << width) - 1);
}

}  // namespace

// The meta record as serialize_block lays it out: the residuals' byte offset in the data, the
// first block's start and ordinal, and the slopes and widths.
struct BlockAddrStore::Meta {
  std::uint64_t offset = 0;
  std::uint64_t ref_start = 0;
  std::uint64_t ref_ordinal = 0;
  std::uint32_t range_slope = 0;
  std::uint32_t ordinal_slope = 0;
  std::uint8_t ordinal_width = 0;
  std::uint8_t range_width = 0;
  std::uint16_t block_len = 0;  // blocks in the group - 1
};

// requires: addrs is not empty. get's division assumes every group before the last holds
// kBlockAddrGroup blocks.
std::expected<void, IoError> BlockAddrStore::serialize_block(std::span<const BlockAddr> addrs,
                                                             std::vector<std::uint8_t>& metas,
                                                             std::vector<std::uint8_t>& data) {
  const std::size_t n = addrs.size();
  const BlockAddr& first = addrs[0];
  std::vector<Point> ranges, ordinals;
  for (std::size_t k = 1; k <= n; ++k) {
    // A block's end is stored as the next block's start, so consecutive blocks are taken to touch.
    // Only the last end comes from the block itself.
    const std::uint64_t at = k < n ? addrs[k].start : addrs[n - 1].end;
    ranges.push_back({k, at - first.start});
    if (k < n) ordinals.push_back({k, addrs[k].first_ordinal - first.first_ordinal});
  }
  const std::uint32_t range_slope = fit_slope(ranges);
  const std::uint32_t ordinal_slope = fit_slope(ordinals);
  const auto range_width = fit_width(ranges, range_slope);
  if (!range_width) return std::unexpected(range_width.error());
  const auto ordinal_width = fit_width(ordinals, ordinal_slope);
  if (!ordinal_width) return std::unexpected(ordinal_width.error());

  std::uint8_t meta[kBlockAddrMetaLen];
  put_u64_le(meta, data.size());
  put_u64_le(meta + 8, first.start);
  put_u64_le(meta + 16, first.first_ordinal);
  put_u32_le(meta + 24, range_slope);
  put_u32_le(meta + 28, ordinal_slope);
  meta[32] = *ordinal_width;
  meta[33] = *range_width;
  const auto block_len = static_cast<std::uint16_t>(n - 1);
  std::memcpy(meta + 34, &block_len, 2);
  metas.insert(metas.end(), meta, meta + kBlockAddrMetaLen);

  // Residuals are offset by half their range, so a point below the line
  // stays positive.
  auto residual = [](const Point& p, std::uint32_t slope, std::uint8_t width) {
    // Unsigned wrap-around keeps this right below the line too. With width w the result lies in
    // 1..2^w-1.
    return p.x - p.k * slope + (std::uint64_t{1} << (width - 1));
  };
  VectorSink sink{&data};
  BitPacker packer;
  // Range and ordinal residuals are written in pairs for points 1..n-1, then the last range point
  // alone. Block k's end residual therefore sits at bit k*(rw+ow).
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (auto r = packer.write(residual(ranges[i], range_slope, *range_width), *range_width, sink); !r) return r;
    if (auto r = packer.write(residual(ordinals[i], ordinal_slope, *ordinal_width), *ordinal_width, sink); !r) {
      return r;
    }
  }
  if (auto r = packer.write(residual(ranges[n - 1], range_slope, *range_width), *range_width, sink); !r) return r;
  return packer.flush(sink);
}

BlockAddrStore::Meta BlockAddrStore::meta(std::size_t group) const {
  const std::uint8_t* p = metas_.data() + group * kBlockAddrMetaLen;
  Meta m;
  m.offset = read_u64_le(p);
  m.ref_start = read_u64_le(p + 8);
  m.ref_ordinal = read_u64_le(p + 16);
  m.range_slope = read_u32_le(p + 24);
  m.ordinal_slope = read_u32_le(p + 28);
  m.ordinal_width = p[32];
  m.range_width = p[33];
  std::memcpy(&m.block_len, p + 34, 2);
  return m;
}

std::optional<BlockAddr> BlockAddrStore::decode(const Meta& m, std::size_t k) const {
  const unsigned rw = m.range_width, ow = m.ordinal_width;
  if (rw == 0 || rw > kMaxWidth || ow == 0 || ow > kMaxWidth) return std::nullopt;
  if (k > m.block_len || m.offset > data_.len()) return std::nullopt;
  const auto data = data_.as_slice().subspan(static_cast<std::size_t>(m.offset));
  const std::uint64_t stride = rw + ow;
  // The end residual is the farthest field read. With rw 4, ow 3 and k 2 it ends at bit 18, which
  // needs 3 bytes.
  if (data.size() < (k * stride + rw + 7) / 8) return std::nullopt;
  const std::uint64_t half_r = std::uint64_t{1} << (rw - 1);
  const std::uint64_t half_o = std::uint64_t{1} << (ow - 1);
  // Damaged metas give nonsense addresses, never reads outside the data;
  // the table checks every address against its blocks before reading.
  BlockAddr addr;
  // Block k ends where point k+1 lies, which is the next block's start.
  addr.end = m.ref_start + (k + 1) * m.range_slope + read_bits(data, k * stride, rw) - half_r;
  if (k == 0) {
    addr.start = m.ref_start;
    addr.first_ordinal = m.ref_ordinal;
  } else {
    addr.start = m.ref_start + k * m.range_slope + read_bits(data, (k - 1) * stride, rw) - half_r;
    addr.first_ordinal = m.ref_ordinal + k * m.ordinal_slope + read_bits(data, (k - 1) * stride + rw, ow) - half_o;
  }
  return addr;
}

std::optional<BlockAddr> BlockAddrStore::get(std::uint64_t block) const {
  // The quotient picks the group and the remainder the block. A remainder past block_len fails in
  // decode.
  const std::uint64_t group = block / kBlockAddrGroup;
  if (group >= num_groups()) return std::nullopt;
  return decode(meta(static_cast<std::size_t>(group)), static_cast<std::size_t>(block % kBlockAddrGroup));
}

// Finds the block whose first ordinal is the greatest one not above ordinal, along with its block
// number. An ordinal below every group's first ordinal gives block 0.
std::optional<std::pair<std::uint64_t, BlockAddr>> BlockAddrStore::binary_search_ord(std::uint64_t ordinal) const {
  const std::size_t groups = num_groups();
  if (groups == 0) return std::nullopt;
  std::size_t lo = 0, hi = groups;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const Meta m = meta(mid);
    if (m.ref_ordinal == ordinal) {
      auto addr = decode(m, 0);
      if (!addr) return std::nullopt;
      return std::pair{std::uint64_t{mid} * kBlockAddrGroup, *addr};
    }
    if (m.ref_ordinal < ordinal) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // lo is the first group starting above the ordinal, so the group before it holds the answer.
  const std::size_t group = lo == 0 ? 0 : lo - 1;
  const Meta m = meta(group);
  // The last block of the group whose first ordinal is not above.
  std::size_t klo = 1, khi = std::size_t{m.block_len} + 1;
  while (klo < khi) {
    const std::size_t mid = klo + (khi - klo) / 2;
    const auto addr = decode(m, mid);
    // A block that fails to decode counts as above the ordinal. For first ordinals 0, 10 and 25
    // and ordinal 12, the search ends at block 1.
    if (addr && addr->first_ordinal <= ordinal) {
      klo = mid + 1;
    } else {
      khi = mid;
    }
  }
  const std::size_t k = klo - 1;
  auto addr = decode(m, k);
  if (!addr) return std::nullopt;
  return std::pair{std::uint64_t{group} * kBlockAddrGroup + k, *addr};
}

}  // namespace sorvik
