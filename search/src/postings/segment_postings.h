// The document cursor of one term, and the reader of one field's postings
// in one segment.
//
// A field's postings section is total_num_tokens:u64 LE followed by the
// terms' postings; a term's record in the dictionary locates its postings
// relative to the first byte after the count, and its positions in the
// field's positions section.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "search/common/file_slice.h"
#include "search/common/io_error.h"
#include "search/src/postings/block_postings.h"
#include "search/src/postings/doc_cursor.h"
#include "search/src/postings/positions.h"
#include "search/src/schema/schema.h"
#include "search/src/termdict/term_dictionary.h"

namespace sorvik {

class SegmentPostings final : public DocCursor {
 public:
  SegmentPostings(BlockSegmentPostings block, std::optional<PositionReader> positions);

  // Inline: the hot path of every query is this step within a block.
  std::uint32_t advance() override {
    // The slot is known on both paths after the block call, so a caller's
    // loop keeps it in a register instead of reloading it from memory.
    std::size_t next = cur_ + 1;
    if (next == kBlockLen) [[unlikely]] {
      block_.advance();
      next = 0;
    }
    cur_ = next;
    return block_.doc_buffer()[next];
  }
  std::uint32_t seek(std::uint32_t target) override;
  std::uint32_t doc() const override { return block_.doc_buffer()[cur_]; }
  std::uint32_t size_hint() const override { return block_.doc_freq(); }
  std::uint32_t count(const BitSet& alive) override;
  std::uint32_t count_including_deleted() override;

  // The current document's frequency; 1 when frequencies are not decoded.
  std::uint32_t term_freq() const { return block_.freq_buffer()[cur_]; }
  // Appends the current document's positions, each plus offset; nothing
  // without positions.
  std::expected<void, IoError> append_positions(std::uint32_t offset, std::vector<std::uint32_t>& out);
  // count(), on a copy: the cursor does not move.
  std::uint32_t count_alive(const BitSet& alive) const;
  const IoError* error() const override {
    const auto& e = block_.error();
    return e ? &*e : nullptr;
  }
  BlockSegmentPostings& block_cursor() { return block_; }
  const BlockSegmentPostings& block_cursor() const { return block_; }

 private:
  BlockSegmentPostings block_;
  std::optional<PositionReader> positions_;
  std::size_t cur_ = 0;
  // The first position index of slot positions_index_ of the block whose
  // first index is positions_block_.
  std::uint64_t positions_block_ = ~std::uint64_t{0};
  std::size_t positions_index_ = 0;
  std::uint64_t positions_start_ = 0;
};

// One field of one segment: immutable, shared by the threads that search it.
class FieldIndexReader {
 public:
  // postings: the field's whole postings section (its count first).
  // Shorter than 8 bytes is InvalidData.
  static std::expected<FieldIndexReader, IoError> open(TermDictionary terms, const FileSlice& postings,
                                                       FileSlice positions, RecordOption record);
  // A field without data in the segment.
  static FieldIndexReader empty(RecordOption record);

  const TermDictionary& terms() const { return terms_; }
  std::uint64_t total_num_tokens() const { return total_num_tokens_; }
  RecordOption record_option() const { return record_; }

  // A range outside the field's sections is InvalidData.
  std::expected<SegmentPostings, IoError> postings_for_term_info(const TermInfo& info,
                                                                 RecordOption requested) const;
  std::expected<BlockSegmentPostings, IoError> block_postings_for_term_info(const TermInfo& info,
                                                                            RecordOption requested) const;

 private:
  FieldIndexReader(TermDictionary terms, FileSlice postings, FileSlice positions, RecordOption record,
                   std::uint64_t total_num_tokens)
      : terms_(std::move(terms)),
        postings_(std::move(postings)),
        positions_(std::move(positions)),
        record_(record),
        total_num_tokens_(total_num_tokens) {}

  TermDictionary terms_;
  FileSlice postings_;  // after the token count
  FileSlice positions_;
  RecordOption record_;
  std::uint64_t total_num_tokens_;
};

}  // namespace sorvik
