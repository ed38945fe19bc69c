// The set of rows of a column that hold a value, and its byte form.
//
//   optional index := VInt num_rows, block*, meta*, u16 LE meta count
//   block          := sparse | dense          one per stored block, by block id
//   sparse         := u16 LE offset*          ascending, one per row with a value
//   dense          := mini-block{1024}        10,240 bytes
//   mini-block     := u64 LE bit set, u16 LE rows with a value in the earlier
//                     mini-blocks of the block
//   meta           := u32 LE  block id | (rows with a value - 1) << 16
//
// Rows fall into blocks of 65,536: block id row >> 16, offset row & 0xFFFF;
// bit i of mini-block j stands for offset 64 j + i. Only blocks holding at
// least one row with a value are stored. The form of a block follows from
// its row count alone: dense from 5,120 rows on (where both forms take
// 10,240 bytes), sparse below; so block positions are not stored either, a
// reader adds up the block sizes in meta order. An index without any row
// with a value is the VInt num_rows and two zero bytes.
//
// Example: 100 rows of which 3 and 7 hold a value:
//   E4 | 03 00 07 00 | 00 00 01 00 | 01 00
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "search/columnar/u64_codecs.h"
#include "search/common/io_error.h"
#include "search/common/owned_bytes.h"

namespace sorvik {

inline constexpr std::uint32_t kOptionalBlockRows = 65536;
inline constexpr std::uint32_t kDenseBlockMinRows = 5120;
inline constexpr std::uint32_t kMiniBlocksPerBlock = 1024;
inline constexpr std::uint32_t kMiniBlockBytes = 10;
inline constexpr std::uint32_t kDenseBlockBytes = kMiniBlocksPerBlock * kMiniBlockBytes;
// The meta count is a u16.
inline constexpr std::uint32_t kMaxStoredBlocks = 65535;

// Wraps a sink and counts the bytes that went through it.
class CountingSink final : public ColumnSink {
 public:
  explicit CountingSink(ColumnSink& inner) : inner_(inner) {}
  std::expected<void, IoError> write(std::span<const std::uint8_t> bytes) override {
    if (auto r = inner_.write(bytes); !r) return r;
    written_ += bytes.size();
    return {};
  }
  std::uint64_t written() const { return written_; }

 private:
  ColumnSink& inner_;
  std::uint64_t written_ = 0;
};

// Writes the index of rows 0 .. num_rows - 1 in which `rows` hold a value.
// requires: rows strictly ascending and below num_rows. More than 65,535
// stored blocks (rows spread over 2^32 rows) is InvalidInput.
std::expected<void, IoError> serialize_optional_index(std::span<const std::uint32_t> rows, std::uint32_t num_rows,
                                                      ColumnSink& sink);

template <ByteSink S>
std::expected<void, IoError> serialize_optional_index(std::span<const std::uint32_t> rows, std::uint32_t num_rows,
                                                      S& sink) {
  ColumnSinkOf<S> dyn(sink);
  return serialize_optional_index(rows, num_rows, static_cast<ColumnSink&>(dyn));
}

class OptionalIndex;

// Turns ranks (0 .. num_non_null_rows - 1) into rows for one pass: the
// ranks handed to one cursor must not decrease, since it only searches
// forward from the block (and mini-block) it stands in. One user at a time.
class SelectCursor {
 public:
  // requires: rank < num_non_null_rows and no smaller than the last rank.
  std::uint32_t select(std::uint32_t rank);

 private:
  friend class OptionalIndex;
  struct Data;
  explicit SelectCursor(std::shared_ptr<const Data> data) : data_(std::move(data)) {}

  std::shared_ptr<const Data> data_;
  std::size_t block_ = 0;
  std::uint32_t block_first_row_ = 0;
  std::uint32_t rank_before_block_ = 0;
  std::uint32_t end_rank_ = 0;  // where the next block begins; 0 makes the first call search
  std::uint32_t mini_block_ = 0;
};

// The rows that hold a value, ascending, each plus a fixed offset.
class OptionalRowIterator {
 public:
  std::optional<std::uint32_t> next() {
    if (rank_ >= end_) return std::nullopt;
    return cursor_.select(rank_++) + row_offset_;
  }
  std::uint32_t remaining() const { return end_ - rank_; }

 private:
  friend class OptionalIndex;
  OptionalRowIterator(SelectCursor cursor, std::uint32_t from, std::uint32_t to, std::uint32_t row_offset)
      : cursor_(std::move(cursor)), rank_(from), end_(to), row_offset_(row_offset) {}

  SelectCursor cursor_;
  std::uint32_t rank_;
  std::uint32_t end_;
  std::uint32_t row_offset_;
};

// An opened optional index. Immutable; copies share the bytes and the block
// table, and may be used from any number of threads.
//
// Opening checks what the lookups rely on: that every meta's block lies
// inside the bytes and inside num_rows, in ascending block order, and holds
// no more rows than its block has. It does not read the blocks themselves:
// their content, when corrupt, gives wrong rows but every lookup stays inside
// its block.
class OptionalIndex {
 public:
  static std::expected<OptionalIndex, IoError> open(OwnedBytes bytes);

  std::uint32_t num_rows() const;
  std::uint32_t num_non_null_rows() const;

  // False for any row at or beyond num_rows.
  bool contains(std::uint32_t row) const { return rank_if_exists(row).has_value(); }
  // The number of rows before `row` that hold a value; num_non_null_rows
  // for a row at or beyond num_rows.
  std::uint32_t rank(std::uint32_t row) const;
  // The rank of a row that holds a value, else nothing.
  std::optional<std::uint32_t> rank_if_exists(std::uint32_t row) const;

  SelectCursor select_cursor() const { return SelectCursor(data_); }
  // Rows of the ranks [from, to), each plus row_offset.
  // requires: from <= to <= num_non_null_rows.
  OptionalRowIterator iter_rows(std::uint32_t from, std::uint32_t to, std::uint32_t row_offset = 0) const;
  OptionalRowIterator iter_rows() const { return iter_rows(0, num_non_null_rows()); }

  // Rewrites ascending ranks in place into their rows.
  void select_batch(std::span<std::uint32_t> ranks) const;

 private:
  explicit OptionalIndex(std::shared_ptr<const SelectCursor::Data> data) : data_(std::move(data)) {}
  std::shared_ptr<const SelectCursor::Data> data_;
};

}  // namespace sorvik
