// Writing a sorted-string table: an immutable map from byte-string keys,
// inserted in strictly increasing order, to values of one kind (values.h).
//
//   table  := block* 0:u32 index fst_len:u64 index_offset:u64 num_terms:u64 3:u32
//
// Blocks are written as block_reader.h describes; a block is closed once
// its key section passes kSSTableBlockLen bytes, and its payload is
// zstd-compressed (level 3) when it is larger than kCompressThreshold and
// compression makes it strictly smaller. index_offset is the offset just
// after the end marker; the index (sstable_index.h) is empty, with fst_len
// 0, for tables of fewer than two blocks. All integers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "search/common/io_error.h"
#include "search/sstable/sink.h"
#include "search/sstable/sstable_index.h"
#include "search/sstable/values.h"

namespace sorvik {

inline constexpr std::size_t kSSTableBlockLen = 4000;
inline constexpr std::size_t kCompressThreshold = 2048;
inline constexpr int kZstdLevel = 3;

// Turns the last key of a closed block into its separator for the index,
// given the first key of the next block: the result is at least the last
// key and below next, and usually shorter. requires: last below next ("Keys
// should be increasing." is a fatal check).
void shorten_separator_key(std::vector<std::uint8_t>& last, std::span<const std::uint8_t> next);

// The key sections and blocks of a table, over a buffered, counting output.
class SSTableDeltaWriter {
 public:
  explicit SSTableDeltaWriter(SSTableSink sink);
  ~SSTableDeltaWriter();
  SSTableDeltaWriter(SSTableDeltaWriter&&) noexcept;
  SSTableDeltaWriter& operator=(SSTableDeltaWriter&&) noexcept;

  void write_key(std::size_t keep, std::span<const std::uint8_t> suffix);
  std::size_t key_section_len() const { return keys_.size(); }

  // Writes the block of the keys so far with the given value section
  // (which it uses as scratch); the block's byte range, or nothing when it
  // holds no key. A block too large to read back is InvalidInput.
  std::expected<std::optional<ByteRange>, IoError> flush_block(std::vector<std::uint8_t>& values);

  std::expected<void, IoError> write(std::span<const std::uint8_t> bytes);
  std::expected<void, IoError> flush();
  std::uint64_t written() const { return written_; }

 private:
  struct Zstd;
  SSTableSink sink_;
  std::vector<std::uint8_t> keys_;
  std::vector<std::uint8_t> buffer_;  // bytes not yet handed to the sink
  std::vector<std::uint8_t> compressed_;
  std::uint64_t written_ = 0;         // bytes accepted, buffered or not
  std::unique_ptr<Zstd> zstd_;
};

// The part of the writer that does not depend on the value kind: key
// order, block boundaries, separator keys, index and trailer.
class SSTableWriterCore {
 public:
  explicit SSTableWriterCore(SSTableSink sink) : delta_(std::move(sink)) {}

  // requires: key above every key before it ("Keys should be increasing."
  // is a fatal check).
  void add_key(std::span<const std::uint8_t> key);
  bool block_full() const { return delta_.key_section_len() > kSSTableBlockLen; }
  std::expected<void, IoError> close_block(std::vector<std::uint8_t>& values);
  std::expected<void, IoError> finish(std::vector<std::uint8_t>& values);

 private:
  SSTableDeltaWriter delta_;
  std::vector<std::uint8_t> previous_key_;
  std::vector<BlockMeta> blocks_;
  std::uint64_t num_terms_ = 0;
  std::uint64_t first_ordinal_of_block_ = 0;
};

// Single use: insert keys, then finish.
template <class V>
class SSTableWriter {
 public:
  explicit SSTableWriter(SSTableSink sink) : core_(std::move(sink)) {}

  // requires: key strictly above the previous key; for ranges, the range
  // starts where the previous one ended (both fatal checks).
  std::expected<void, IoError> insert(std::span<const std::uint8_t> key, const typename V::Value& value = {}) {
    core_.add_key(key);
    values_.push(value);
    if (!core_.block_full()) return {};
    return close_block();
  }

  // Writes the last block, the end marker, the index and the trailer, and
  // flushes the sink.
  std::expected<void, IoError> finish() && {
    scratch_.clear();
    values_.serialize(scratch_);
    values_.clear();
    return core_.finish(scratch_);
  }

 private:
  std::expected<void, IoError> close_block() {
    scratch_.clear();
    values_.serialize(scratch_);
    values_.clear();
    return core_.close_block(scratch_);
  }

  SSTableWriterCore core_;
  typename V::Writer values_;
  std::vector<std::uint8_t> scratch_;
};

}  // namespace sorvik
