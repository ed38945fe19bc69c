// The k-way merge of the sorted term dictionaries of several inputs, and
// the set of terms that the surviving rows of one input still use.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "search/columnar/column_index.h"
#include "search/columnar/column_values.h"
#include "search/columnar/merge_row_mapping.h"
#include "search/common/io_error.h"
#include "search/sstable/block_reader.h"
#include "search/sstable/values.h"

namespace sorvik {

// Yields the distinct keys of all inputs in ascending byte order, each with
// the inputs that hold it (by ascending segment ordinal) and its ordinal
// there. Each input stream is read once, front to back.
class ColumnDictionaryMerger {
 public:
  struct Member {
    std::uint32_t segment_ordinal;
    std::uint64_t term_ordinal;
  };

  // streams: one per input in segment order, absent where the input has no
  // dictionary; positioned before their first key.
  explicit ColumnDictionaryMerger(std::vector<std::optional<SSTableStreamer<VoidValues>>> streams);

  // Moves to the next distinct key: false when every stream is exhausted.
  std::expected<bool, IoError> advance();

  // The current key and its holders, valid until the next advance.
  std::span<const std::uint8_t> key() const;
  std::span<const Member> members() const { return members_; }

 private:
  struct Input {
    SSTableStreamer<VoidValues> stream;
    std::uint32_t segment_ordinal;
  };
  bool heap_less(std::size_t a, std::size_t b) const;  // a comes after b
  void push(std::size_t input);
  std::size_t pop();

  std::vector<Input> inputs_;
  std::vector<std::size_t> heap_;   // inputs positioned on a key, smallest on top
  std::vector<std::size_t> group_;  // inputs on the current key
  std::vector<Member> members_;
};

// A set of term ordinals, one bit each.
class TermBitSet {
 public:
  explicit TermBitSet(std::uint64_t num_terms) : words_((num_terms + 63) / 64), num_terms_(num_terms) {}
  // Ordinals at or beyond the term count are ignored.
  void insert(std::uint64_t term) {
    if (term < num_terms_) words_[term / 64] |= std::uint64_t{1} << (term % 64);
  }
  bool contains(std::uint64_t term) const {
    return term < num_terms_ && ((words_[term / 64] >> (term % 64)) & 1) != 0;
  }
  std::uint64_t num_terms() const { return num_terms_; }

 private:
  std::vector<std::uint64_t> words_;
  std::uint64_t num_terms_;
};

// The terms held by the alive rows of one input's term-ordinal column.
// Stored ordinals at or beyond num_terms (corrupt data) are left out.
TermBitSet alive_term_ordinals(const ColumnIndex& index, const ColumnValues<std::uint64_t>& term_ordinals,
                               std::uint64_t num_terms, const AliveRows& alive);

}  // namespace sorvik
