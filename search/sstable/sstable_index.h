// The index of a sorted-string table: which block may hold a key, where a
// block lies, and which block holds the key of an ordinal, answered
// without reading the blocks.
//
//   version 3, two blocks or more:
//     index := fst[fst_len] block_addr_store fst_len:u64 LE
//     fst: each block's separator key -> the block's number, in block order
//   version 3, fewer than two blocks:
//     index := fst_len:u64 LE (0); the one block spans the block region
//   version 2:
//     index := a table of its own in block format whose values are block
//              addresses (values.h), one entry per block, keyed by separator
//
// A block's separator key is at least its last key and below the next
// block's first key. Opening checks the parts' lengths ("SSTable
// corruption" otherwise); lookups in damaged parts find no block rather
// than reading outside them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "search/common/io_error.h"
#include "search/common/owned_bytes.h"
#include "search/fst/fst.h"
#include "search/sstable/block_addr_store.h"
#include "search/sstable/sink.h"
#include "search/sstable/values.h"

namespace sorvik {

struct BlockMeta {
  std::vector<std::uint8_t> last_key;  // or the separator the writer made of it
  BlockAddr addr;
};

// InvalidData "SSTable corruption".
IoError sstable_corruption();

class SSTableIndex {
 public:
  // Writes the version-3 index of the blocks (nothing for fewer than two)
  // and answers the length of its transducer, 0 when there is none.
  static std::expected<std::uint64_t, IoError> serialize_v3(std::span<const BlockMeta> blocks,
                                                            const SSTableSink& sink);

  // region: the index region without its trailing fst_len.
  static std::expected<SSTableIndex, IoError> open_v3(OwnedBytes region, std::uint64_t fst_len);
  static std::expected<SSTableIndex, IoError> open_v2(OwnedBytes region);
  // The index of a table of at most one block: every block number is the
  // whole block region.
  static SSTableIndex single_block(std::uint64_t index_offset);

  // The first block whose separator is not below key; nothing past the
  // last. A damaged transducer is InvalidData.
  std::expected<std::optional<std::uint64_t>, IoError> locate_with_key(std::span<const std::uint8_t> key) const;
  std::optional<BlockAddr> get_block(std::uint64_t block) const;
  std::expected<std::optional<BlockAddr>, IoError> get_block_with_key(std::span<const std::uint8_t> key) const;
  // The block whose first ordinal is the largest not above ordinal.
  std::uint64_t locate_with_ord(std::uint64_t ordinal) const;

 private:
  struct V2 {
    std::vector<BlockMeta> blocks;
  };
  struct V3 {
    Fst fst;
    BlockAddrStore store;
  };
  struct V3Empty {
    BlockAddr block;
  };
  explicit SSTableIndex(std::variant<V2, V3, V3Empty> v) : v_(std::move(v)) {}
  std::variant<V2, V3, V3Empty> v_;
};

}  // namespace sorvik
