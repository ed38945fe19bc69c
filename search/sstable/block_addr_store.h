// Where the blocks of a table lie, for the version-3 index: block byte
// offsets and first ordinals grow almost linearly, so each group of up to
// 128 consecutive blocks stores a fitted line and, bit-packed, each block's
// deviation from it.
//
//   store  := M:u64 LE  meta{M / 36}  data
//   meta   := offset:u64 ref_start:u64 ref_ordinal:u64 range_slope:u32
//             ordinal_slope:u32 ordinal_width:u8 range_width:u8 block_len:u16
//   group data (at data + offset, bit-packed low bits first):
//     (x_k - k*range_slope + 2^(rw-1)):rw  (o_k - k*ordinal_slope + 2^(ow-1)):ow   for k = 1 .. n-1
//     (x_n - n*range_slope + 2^(rw-1)):rw
//
// Group g holds blocks 128g .. 128g + block_len; x_k is block k's start and
// x_n the last block's end, o_k block k's first ordinal, all relative to the
// group's first block, which the meta alone describes. Widths are at most
// 56 bits; a lookup that meets a cut or impossible group finds no block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "search/common/io_error.h"
#include "search/common/owned_bytes.h"
#include "search/sstable/values.h"

namespace sorvik {

inline constexpr std::size_t kBlockAddrGroup = 128;
inline constexpr std::size_t kBlockAddrMetaLen = 36;

class BlockAddrStore {
 public:
  // Appends one group of 1 to 128 addresses: its meta to metas, its packed
  // deviations to data. A deviation too large for 56 bits is InvalidInput.
  static std::expected<void, IoError> serialize_block(std::span<const BlockAddr> addrs,
                                                      std::vector<std::uint8_t>& metas,
                                                      std::vector<std::uint8_t>& data);

  // The metas and the packed data, as the index region holds them.
  BlockAddrStore(OwnedBytes metas, OwnedBytes data) : metas_(std::move(metas)), data_(std::move(data)) {}

  std::optional<BlockAddr> get(std::uint64_t block) const;
  // The block whose first ordinal is the largest not above ordinal.
  std::optional<std::pair<std::uint64_t, BlockAddr>> binary_search_ord(std::uint64_t ordinal) const;

 private:
  struct Meta;
  std::size_t num_groups() const { return metas_.len() / kBlockAddrMetaLen; }
  Meta meta(std::size_t group) const;
  std::optional<BlockAddr> decode(const Meta& meta, std::size_t k) const;

  OwnedBytes metas_;
  OwnedBytes data_;
};

}  // namespace sorvik
