// Random access to the stored documents of one segment.
//
//   store  := block* skip_index doc_store_footer        (then the common footer,
//                                                         removed by the directory)
//   block  := uncompressed_block, compressed (compressor.h)
//   uncompressed_block := document* doc_offset:u32 LE{n} n:u32 LE
//   doc_store_footer   := version:u32 LE (1 or 2) offset:u64 LE compressor:u8
//                         reserved:15 bytes                      (28 bytes)
//
// offset is where the skip index (skip_index.h) starts, which is the total
// size of the blocks. Document i of a block covers the bytes from its
// offset to the next document's offset, the last one up to the offset
// list. Documents are in the form of doc_binary.h; version 1 stores kept
// dates in microseconds.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "search/common/file_slice.h"
#include "search/src/error.h"
#include "search/src/store/compressor.h"
#include "search/src/store/skip_index.h"

namespace sorvik {

inline constexpr std::size_t kDocStoreFooterLen = 28;

struct BlockCacheStats {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
};

class StoreDocIter;

class StoreReader {
 public:
  // The store body (the file without its common footer) and the number of
  // decompressed blocks to keep (0: none).
  static std::expected<StoreReader, IoError> open(const FileSlice& body, std::size_t cache_num_blocks);

  std::uint32_t doc_store_version() const { return version_; }
  Compressor compressor() const { return compressor_; }

  // The decompressed block of a checkpoint, through the cache.
  std::expected<OwnedBytes, IoError> read_block(const Checkpoint& checkpoint) const;
  // The document's bytes, a view into its block. InvalidArgument "Failed to
  // lookup Doc #N." for a document the store does not hold.
  EngineResult<OwnedBytes> get_document_bytes(std::uint32_t doc) const;
  // Layer-0 checkpoints in order; a damaged layer is InvalidData.
  std::expected<std::vector<Checkpoint>, IoError> block_checkpoints() const;
  // All bytes before the skip index, for stacking into another store.
  std::expected<OwnedBytes, IoError> block_data() const { return data_.read_bytes(); }
  // The live documents' bytes in id order (all of them without is_alive).
  // requires: the reader outlives the iterator.
  StoreDocIter iter_blocks(std::function<bool(std::uint32_t)> is_alive = nullptr) const;
  // The byte range of the document at position pos of a decompressed block.
  static EngineResult<std::pair<std::size_t, std::size_t>> doc_range_in_block(const OwnedBytes& block,
                                                                              std::uint32_t pos);

  BlockCacheStats cache_stats() const;

 private:
  class BlockCache;
  StoreReader() = default;

  FileSlice data_ = FileSlice::empty();
  std::shared_ptr<const SkipIndex> skip_index_;
  Compressor compressor_ = Compressor::None;
  std::uint32_t version_ = 2;
  std::shared_ptr<BlockCache> cache_;  // null without a cache
  struct Counters;
  std::shared_ptr<Counters> stats_;
};

// Yields each live document's bytes, or the error of its block.
class StoreDocIter {
 public:
  std::optional<EngineResult<OwnedBytes>> next();

 private:
  friend class StoreReader;
  void load_block();

  const StoreReader* reader_ = nullptr;
  std::function<bool(std::uint32_t)> is_alive_;
  std::vector<Checkpoint> checkpoints_;
  std::optional<IoError> checkpoints_error_;  // reported once, then the end
  std::size_t checkpoint_index_ = 0;
  std::uint32_t doc_ = 0;
  std::uint32_t last_doc_ = 0;
  std::uint32_t pos_in_block_ = 0;
  std::expected<OwnedBytes, IoErrorKind> block_ = std::unexpected(IoErrorKind::Other);
};

}  // namespace sorvik
