/*
 * Implements the out-of-line parts of the term document cursor and of the per-field postings
 * reader. FieldIndexReader::open splits the 8-byte little-endian token count off the postings
 * section. postings_for_term_info then cuts a term's byte ranges out of the postings and positions
 * sections, opens the block cursor, and adds a position reader only when positions are in effect.
 * SegmentPostings walks the block cursor's doc buffer by the slot index cur_, calling into the
 * block cursor only at a block's end or for a far seek. Position look-ups keep per-block caches
 * keyed by the block's first position index.
 */
#include "search/src/postings/segment_postings.h"

#include <algorithm>

#include "search/common/coding.h"

namespace sorvik {

namespace {

// A reversed range, or one ending past the slice, is corrupt postings whose message is what; an
// empty range (start equal to end) passes.
std::expected<OwnedBytes, IoError> read_range(const FileSlice& slice, std::uint64_t start, std::uint64_t end,
                                              const char* what) {
  if (end < start || end > slice.len()) return std::unexpected(corrupt_postings(what));
  return slice.read_bytes_slice(start, end);
}

}  // namespace

SegmentPostings::SegmentPostings(BlockSegmentPostings block, std::optional<PositionReader> positions)
    : block_(std::move(block)), positions_(std::move(positions)) {}

// Looks at no more than kNearSlots slots and never past the block's end: with cur_ four slots
// before the end, only the last three slots are compared.
std::uint32_t SegmentPostings::seek_beyond_near(std::uint32_t target) {
  const auto& docs = block_.doc_buffer();
  const std::size_t end = std::min(cur_ + 1 + kNearSlots, kBlockLen);
  for (std::size_t i = cur_ + 1; i < end; ++i) {
    if (docs[i] >= target) {
      cur_ = i;
      return docs[i];
    }
  }
  // No near slot reaches the target: the block cursor's seek gives the slot, possibly in a later
  // block, and doc() reads it from the buffer that is now current.
  cur_ = block_.seek(target);
  return doc();
}

// Steps document by document up to TERMINATED, counting the documents in alive; the cursor ends
// exhausted.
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
    // The run from cur_ to the first TERMINATED slot or to the block's end; only the list's last
    // block has TERMINATED slots, since slots past the last document hold it.
    std::size_t end = cur_;
    while (end < kBlockLen && docs[end] != TERMINATED) ++end;
    n += static_cast<std::uint32_t>(end - cur_);
    // A TERMINATED slot inside the block ends the list: the cursor is left on it, so doc() reads
    // TERMINATED afterwards.
    if (end < kBlockLen) {
      cur_ = end;
      break;
    }
    // A full block was counted: slot 0 of the next block is where counting resumes.
    cur_ = 0;
    block_.advance();
  }
  return n;
}

// The copy walks to the end, decoding blocks on its own, while this cursor keeps its place.
std::uint32_t SegmentPostings::count_alive(const BitSet& alive) const {
  SegmentPostings copy = *this;
  return copy.count(alive);
}

std::expected<void, IoError> SegmentPostings::append_positions(std::uint32_t offset, std::vector<std::uint32_t>& out) {
  // No position reader was opened for this term, so nothing is appended and the call succeeds.
  if (!positions_) return {};
  // A document's first position index is its block's first one plus the
  // frequencies of the documents before it in the block. Every full block
  // holds at least 128 positions, so a block's first position index names
  // it.
  const std::uint64_t block_start = block_.skip_reader().position_offset();
  const BlockInfo& info = block_.skip_reader().block_info();
  std::uint64_t first = 0;
  if (info.bit_packed && info.tf_num_bits <= 24) {
    // Documents are mostly read several a block: the block's running sums
    // once, then each document's start is one look-up. Frequencies of at
    // most 24 bits (stored less one or not) add up below 2^32 over 128.
    if (block_start != starts_block_) {
      // Rebuilt once per block: starts_[i] is the sum of the frequencies of slots 0 to i-1, so
      // frequencies 3, 1, 2 give starts 0, 3, 4, and slot 2 begins at block_start + 4.
      const auto& freqs = block_.freq_buffer();
      std::uint32_t sum = 0;
      for (std::size_t i = 0; i < kBlockLen; ++i) {
        starts_[i] = sum;
        sum += freqs[i];
      }
      starts_block_ = block_start;
    }
    first = block_start + starts_[cur_];
  } else {
    // The tail, or wider frequencies: carry the running start from
    // document to document instead.
    if (block_start != positions_block_ || positions_index_ > cur_) {
      positions_block_ = block_start;
      positions_index_ = 0;
      positions_start_ = block_start;
    }
    const auto& freqs = block_.freq_buffer();
    // Adds only the frequencies of the slots passed since the last call, so reading a block's
    // documents in order costs one addition per document.
    for (; positions_index_ < cur_; ++positions_index_) positions_start_ += freqs[positions_index_];
    first = positions_start_;
  }
  // When the reader's loaded path reports it appended the positions, the call is done; otherwise
  // the free append_positions reads them from the reader.
  if (positions_->append_running_sums_if_loaded(first, term_freq(), offset, out)) return {};
  return sorvik::append_positions(*positions_, first, term_freq(), offset, out);
}

std::expected<FieldIndexReader, IoError> FieldIndexReader::open(TermDictionary terms, const FileSlice& postings,
                                                                FileSlice positions, RecordOption record) {
  // Fewer than 8 bytes cannot hold the token count.
  if (postings.len() < 8) return std::unexpected(corrupt_postings("postings section shorter than its token count"));
  auto [head, body] = postings.split(8);
  auto count = head.read_bytes();
  if (!count) return std::unexpected(count.error());
  // A read of the head that returns fewer than 8 bytes is reported as UnexpectedEof.
  if (count->len() < 8) return std::unexpected(IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  // The body starts right after the count, which is why the dictionary's term ranges are relative
  // to it.
  return FieldIndexReader(std::move(terms), std::move(body), std::move(positions), record,
                          read_u64_le(count->data()));
}

// An empty dictionary and empty sections, with a token count of 0.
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
  // The smaller option by the enum's order: a request never gets more than the field records, and
  // positions are read only when the smaller of the two is WithFreqsAndPositions.
  const RecordOption effective = std::min(requested, record_);
  auto block = block_postings_for_term_info(info, effective);
  if (!block) return std::unexpected(block.error());
  std::optional<PositionReader> positions;
  if (effective == RecordOption::WithFreqsAndPositions) {
    // The positions range is checked against the positions section just as the postings range is
    // checked against the postings body.
    auto bytes = read_range(positions_, info.positions_start, info.positions_end, "term positions outside the section");
    if (!bytes) return std::unexpected(bytes.error());
    auto reader = PositionReader::open(std::move(*bytes));
    if (!reader) return std::unexpected(reader.error());
    positions.emplace(std::move(*reader));
  }
  return SegmentPostings(std::move(*block), std::move(positions));
}

}  // namespace sorvik
