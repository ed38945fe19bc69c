#include "search/src/postings/segment_postings.h"

#include <algorithm>
#include <bit>

#include "search/common/coding.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sorvik {

namespace {

std::expected<OwnedBytes, IoError> read_range(const FileSlice& slice, std::uint64_t start, std::uint64_t end,
                                              const char* what) {
  if (end < start || end > slice.len()) return std::unexpected(corrupt_postings(what));
  return slice.read_bytes_slice(start, end);
}

// How many slots after the current one a seek looks at before searching.
constexpr std::size_t kNearSlots = 8;

}  // namespace

SegmentPostings::SegmentPostings(BlockSegmentPostings block, std::optional<PositionReader> positions)
    : block_(std::move(block)), positions_(std::move(positions)) {}

std::uint32_t SegmentPostings::seek(std::uint32_t target) {
  if (doc() >= target) return doc();
  // Intersections of frequent terms mostly seek a few documents ahead:
  // look at the next slots of the block before the skip list and the
  // block search. Slots past the last document hold TERMINATED.
  const auto& docs = block_.doc_buffer();
  const std::size_t first = cur_ + 1;
#if defined(__SSE2__)
  if (first + kNearSlots <= kBlockLen) {
    // The eight slots compared at once: where the target lands among them
    // is data, not a branch. Unsigned order through the flipped sign bit.
    static_assert(kNearSlots == 8);
    const __m128i sign = _mm_set1_epi32(static_cast<int>(0x80000000u));
    const __m128i t = _mm_xor_si128(_mm_set1_epi32(static_cast<int>(target)), sign);
    const auto* at = reinterpret_cast<const __m128i*>(docs.data() + first);
    const __m128i low = _mm_cmplt_epi32(_mm_xor_si128(_mm_loadu_si128(at), sign), t);
    const __m128i high = _mm_cmplt_epi32(_mm_xor_si128(_mm_loadu_si128(at + 1), sign), t);
    // Two mask bits a slot; the first slot at or above the target is the
    // first clear pair.
    const auto below = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi32(low, high)));
    if (below != 0xFFFF) {
      cur_ = first + static_cast<std::size_t>(std::countr_one(below)) / 2;
      return docs[cur_];
    }
    cur_ = block_.seek(target);
    return doc();
  }
#endif
  const std::size_t end = std::min(first + kNearSlots, kBlockLen);
  for (std::size_t i = first; i < end; ++i) {
    if (docs[i] >= target) {
      cur_ = i;
      return docs[i];
    }
  }
  cur_ = block_.seek(target);
  return doc();
}

std::uint32_t SegmentPostings::count(const BitSet& alive) {
  std::uint32_t n = 0;
  for (std::uint32_t d = doc(); d != TERMINATED; d = advance()) n += alive.contains(d) ? 1 : 0;
  return n;
}

std::uint32_t SegmentPostings::count_including_deleted() {
  // A block at a time: the rest of the current block, then whole blocks.
  std::uint32_t n = 0;
  while (doc() != TERMINATED) {
    const auto& docs = block_.doc_buffer();
    std::size_t end = cur_;
    while (end < kBlockLen && docs[end] != TERMINATED) ++end;
    n += static_cast<std::uint32_t>(end - cur_);
    if (end < kBlockLen) {
      cur_ = end;
      break;
    }
    cur_ = 0;
    block_.advance();
  }
  return n;
}

std::uint32_t SegmentPostings::count_alive(const BitSet& alive) const {
  SegmentPostings copy = *this;
  return copy.count(alive);
}

std::expected<void, IoError> SegmentPostings::append_positions(std::uint32_t offset, std::vector<std::uint32_t>& out) {
  if (!positions_) return {};
  // Positions are read document after document: carry the running start
  // within the block instead of adding up the block's frequencies again.
  // Every full block holds at least 128 positions, so a block's first
  // position index names it.
  const std::uint64_t block_start = block_.skip_reader().position_offset();
  if (block_start != positions_block_ || positions_index_ > cur_) {
    positions_block_ = block_start;
    positions_index_ = 0;
    positions_start_ = block_start;
  }
  const auto& freqs = block_.freq_buffer();
  for (; positions_index_ < cur_; ++positions_index_) positions_start_ += freqs[positions_index_];
  if (positions_->append_running_sums_if_loaded(positions_start_, term_freq(), offset, out)) return {};
  return sorvik::append_positions(*positions_, positions_start_, term_freq(), offset, out);
}

std::expected<FieldIndexReader, IoError> FieldIndexReader::open(TermDictionary terms, const FileSlice& postings,
                                                                FileSlice positions, RecordOption record) {
  if (postings.len() < 8) return std::unexpected(corrupt_postings("postings section shorter than its token count"));
  auto [head, body] = postings.split(8);
  auto count = head.read_bytes();
  if (!count) return std::unexpected(count.error());
  if (count->len() < 8) return std::unexpected(IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  return FieldIndexReader(std::move(terms), std::move(body), std::move(positions), record,
                          read_u64_le(count->data()));
}

FieldIndexReader FieldIndexReader::empty(RecordOption record) {
  return FieldIndexReader(TermDictionary::empty(), FileSlice::empty(), FileSlice::empty(), record, 0);
}

std::expected<BlockSegmentPostings, IoError> FieldIndexReader::block_postings_for_term_info(
    const TermInfo& info, RecordOption requested) const {
  auto bytes = read_range(postings_, info.postings_start, info.postings_end, "term postings outside the section");
  if (!bytes) return std::unexpected(bytes.error());
  return BlockSegmentPostings::open(info.doc_freq, std::move(*bytes), record_, requested);
}

std::expected<SegmentPostings, IoError> FieldIndexReader::postings_for_term_info(const TermInfo& info,
                                                                                 RecordOption requested) const {
  const RecordOption effective = std::min(requested, record_);
  auto block = block_postings_for_term_info(info, effective);
  if (!block) return std::unexpected(block.error());
  std::optional<PositionReader> positions;
  if (effective == RecordOption::WithFreqsAndPositions) {
    auto bytes = read_range(positions_, info.positions_start, info.positions_end, "term positions outside the section");
    if (!bytes) return std::unexpected(bytes.error());
    auto reader = PositionReader::open(std::move(*bytes));
    if (!reader) return std::unexpected(reader.error());
    positions.emplace(std::move(*reader));
  }
  return SegmentPostings(std::move(*block), std::move(positions));
}

}  // namespace sorvik
