// The document cursor of one term, and the reader of one field's postings
// in one segment.
//
// A field's postings section is total_num_tokens:u64 LE followed by the
// terms' postings; a term's record in the dictionary locates its postings
// relative to the first byte after the count, and its positions in the
// field's positions section.
#pragma once

#include <array>
#include <bit>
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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  // Inline too: intersections of frequent terms mostly seek a few
  // documents ahead, so the next slots of the block are looked at before
  // the skip list and the block search. Slots past the last document hold
  // TERMINATED.
  std::uint32_t seek(std::uint32_t target) override {
    const auto& docs = block_.doc_buffer();
    if (docs[cur_] >= target) return docs[cur_];
    const std::size_t first = cur_ + 1;
#if defined(__SSE2__)
    if (first + kNearSlots <= kBlockLen) [[likely]] {
      // The eight slots compared at once: where the target lands among
      // them is data, not a branch. Unsigned order through the flipped
      // sign bit.
      const __m128i sign = _mm_set1_epi32(static_cast<int>(0x80000000u));
      const __m128i t = _mm_xor_si128(_mm_set1_epi32(static_cast<int>(target)), sign);
      const auto* at = reinterpret_cast<const __m128i*>(docs.data() + first);
      const __m128i low = _mm_cmplt_epi32(_mm_xor_si128(_mm_loadu_si128(at), sign), t);
      const __m128i high = _mm_cmplt_epi32(_mm_xor_si128(_mm_loadu_si128(at + 1), sign), t);
      // Two mask bits a slot; the first slot at or above the target is the
      // first clear pair.
      const auto below = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi32(low, high)));
      if (below != 0xFFFF) [[likely]] {
        cur_ = first + static_cast<std::size_t>(std::countr_one(below)) / 2;
        return docs[cur_];
      }
      cur_ = block_.seek(target);
      return doc();
    }
#endif
    return seek_beyond_near(target);
  }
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
  // How many slots after the current one a seek looks at before searching.
  static constexpr std::size_t kNearSlots = 8;

  // seek() slot by slot from the one after the current one, then by
  // searching the block.
  std::uint32_t seek_beyond_near(std::uint32_t target);

  BlockSegmentPostings block_;
  std::optional<PositionReader> positions_;
  std::size_t cur_ = 0;
  // The first position index of slot positions_index_ of the block whose
  // first index is positions_block_.
  std::uint64_t positions_block_ = ~std::uint64_t{0};
  std::size_t positions_index_ = 0;
  std::uint64_t positions_start_ = 0;
  // Each slot's first position index less its block's, in the block whose
  // first index is starts_block_.
  std::uint64_t starts_block_ = ~std::uint64_t{0};
  std::array<std::uint32_t, kBlockLen> starts_{};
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
