/*
 * Decodes one term's postings block by block. SkipReader walks the skip entries, tracking each
 * block's last document, its byte offset, its position offset and its packed widths.
 * BlockSegmentPostings::open splits the term's bytes into skip data and blocks, picks the
 * frequency mode and loads the first block. Seeks first move the skip reader, then decode only the
 * block they land on. Any failure goes through fail, which leaves the cursor on TERMINATED and
 * keeps the first error.
 */
#include "search/src/postings/block_postings.h"

#include <algorithm>
#include <cmath>

#include "search/common/coding.h"
#include "search/common/vint.h"

namespace sorvik {

IoError corrupt_postings(const char* what) {
  return IoError(IoErrorKind::InvalidData, std::string("Corrupted postings: ") + what);
}

SkipReader::SkipReader(std::span<const std::uint8_t> skip_data, RecordOption record, std::uint32_t doc_freq)
    : data_(skip_data), entry_len_(skip_entry_len(record)), record_(record), remaining_docs_(doc_freq) {
  // Only full blocks have skip entries, so a term with fewer documents than kBlockLen starts
  // directly on a tail holding all of them.
  if (doc_freq >= kBlockLen) {
    read_block_info();
  } else {
    to_tail(doc_freq);
  }
}

void SkipReader::to_tail(std::uint32_t num_docs) {
  last_doc_in_block_ = TERMINATED;
  info_ = BlockInfo{.num_docs = num_docs};
}

void SkipReader::read_block_info() {
  if (data_.size() < entry_len_) {
    // The entries end before the blocks do: stop here rather than guess.
    error_ = corrupt_postings("skip data cut short");
    remaining_docs_ = 0;
    // This offset is past any term's bytes, so a later load at it is refused rather than read.
    byte_offset_ = ~std::uint64_t{0};
    to_tail(0);
    return;
  }
  const std::uint8_t* p = data_.data();
  // Each entry begins with the block's last document as 4 little-endian bytes. The next byte holds
  // the document width in its low five bits and the strict-gaps flag.
  last_doc_in_block_ = read_u32_le(p);
  info_ = BlockInfo{.bit_packed = true, .doc_num_bits = static_cast<std::uint8_t>(p[4] & 0x1F),
                    .strict = (p[4] & kStrictDeltaFlag) != 0};
  if (record_ != RecordOption::Basic) {
    info_.tf_num_bits = p[5];
    // Term-frequency sums are present only when positions are recorded. They shift the two maxima
    // from bytes 6 and 7 to bytes 10 and 11.
    std::size_t at = 6;
    if (record_ == RecordOption::WithFreqsAndPositions) {
      info_.tf_sum = read_u32_le(p + 6);
      at = 10;
    }
    info_.block_max_fieldnorm_id = p[at];
    info_.block_max_term_freq = p[at + 1] == 255 ? 0xFFFFFFFFu : p[at + 1];
  }
  data_ = data_.subspan(entry_len_);
}

void SkipReader::advance() {
  if (info_.bit_packed) {
    // A full block's documents and frequencies sit back to back, so the next block starts after
    // both packed lengths. The running tf_sum locates its positions.
    remaining_docs_ -= kBlockLen;
    byte_offset_ += packed_block_len(info_.doc_num_bits) + packed_block_len(info_.tf_num_bits);
    position_offset_ += info_.tf_sum;
  } else {
    remaining_docs_ = 0;
    byte_offset_ = ~std::uint64_t{0};
  }
  last_doc_in_previous_block_ = last_doc_in_block_;
  // Fewer than kBlockLen documents left means what follows is the vint-encoded tail. It has no
  // skip entry.
  if (remaining_docs_ >= kBlockLen) {
    read_block_info();
  } else {
    to_tail(remaining_docs_);
  }
}

bool SkipReader::seek(std::uint32_t target) {
  // Returning false tells the cursor its decoded block is still current.
  if (last_doc_in_block_ >= target) return false;
  // Every step consumes an entry or reaches the tail, whose last document
  // is TERMINATED: the walk ends even on damaged entries.
  while (last_doc_in_block_ < target) advance();
  return true;
}

std::expected<BlockSegmentPostings, IoError> BlockSegmentPostings::open(std::uint32_t doc_freq, OwnedBytes postings,
                                                                        RecordOption field, RecordOption requested) {
  RecordOption skip_record = field;
  std::size_t data_at = 0;
  if (doc_freq >= kBlockLen) {
    std::span<const std::uint8_t> rest = postings.as_slice();
    auto skip_len = vint_read_u64(&rest);
    if (!skip_len) return std::unexpected(skip_len.error());
    // The skip length is checked against the bytes left after its own vint, so the later subspans
    // cannot run past the term.
    if (*skip_len > rest.size()) return std::unexpected(corrupt_postings("skip data run past the term"));
    // Entries shorter than 8 bytes each: the term was written without
    // frequencies, whatever the field records.
    if (*skip_len < 8 * static_cast<std::uint64_t>(doc_freq / kBlockLen)) skip_record = RecordOption::Basic;
    data_at = postings.len() - rest.size();
    const std::size_t skip_at = data_at;
    data_at += *skip_len;
    // The cursor is first built with an empty skip reader and NoFreq. The real skip reader and
    // mode replace them before the first load.
    BlockSegmentPostings out(doc_freq, postings, data_at, skip_record, FreqReadingMode::NoFreq);
    out.skip_ = SkipReader(postings.as_slice().subspan(skip_at, *skip_len), skip_record, doc_freq);
    out.mode_ = skip_record == RecordOption::Basic ? FreqReadingMode::NoFreq
                : requested == RecordOption::Basic ? FreqReadingMode::SkipFreq
                                                   : FreqReadingMode::ReadFreq;
    out.load_block();
    // This reports both a bad first block and skip data cut short, since error() falls back to the
    // skip reader's error.
    if (out.error()) return std::unexpected(*out.error());
    return out;
  }
  const FreqReadingMode mode = field == RecordOption::Basic       ? FreqReadingMode::NoFreq
                               : requested == RecordOption::Basic ? FreqReadingMode::SkipFreq
                                                                  : FreqReadingMode::ReadFreq;
  BlockSegmentPostings out(doc_freq, std::move(postings), 0, skip_record, mode);
  out.load_block();
  if (out.error()) return std::unexpected(*out.error());
  return out;
}

BlockSegmentPostings::BlockSegmentPostings(std::uint32_t doc_freq, OwnedBytes bytes, std::size_t data_at,
                                           RecordOption skip_record, FreqReadingMode mode)
    : bytes_(std::move(bytes)),
      data_(bytes_.as_slice().subspan(data_at)),
      doc_freq_(doc_freq),
      skip_({}, skip_record, doc_freq < kBlockLen ? doc_freq : 0),
      mode_(mode) {
  // With TERMINATED padding, a seek's search never stops early inside a partial block. With
  // frequencies preset to 1, unread frequencies count as 1.
  docs_.fill(TERMINATED);
  freqs_.fill(1);
}

void BlockSegmentPostings::fail(IoError error) {
  if (!error_) error_ = std::move(error);
  docs_.fill(TERMINATED);
  doc_count_ = 0;
  freq_count_ = 0;
  // Park the skip reader on an empty tail so that seeks end at once.
  while (skip_.block_info().bit_packed) skip_.advance();
  loaded_ = true;
}

void BlockSegmentPostings::load_block() {
  if (loaded_) return;
  loaded_ = true;
  const BlockInfo& info = skip_.block_info();
  const std::uint64_t offset = skip_.byte_offset();
  if (info.bit_packed) {
    // The check is against data_, the bytes after the skip data, because offsets count from the
    // first block.
    if (offset > data_.size()) return fail(corrupt_postings("block beyond the term's bytes"));
    std::span<const std::uint8_t> at = data_.subspan(offset);
    const BlockKind kind = info.strict ? BlockKind::StrictGaps : BlockKind::Gaps;
    auto used = uncompress_block_into(info.doc_num_bits, at, kind, skip_.last_doc_in_previous_block(), docs_);
    if (!used) return fail(used.error());
    doc_count_ = kBlockLen;
    if (mode_ == FreqReadingMode::ReadFreq) {
      auto freq_used = uncompress_block_into(info.tf_num_bits, at.subspan(*used),
                                             info.strict ? BlockKind::MinusOne : BlockKind::Plain, 0, freqs_);
      if (!freq_used) return fail(freq_used.error());
      freq_count_ = kBlockLen;
    } else if (packed_block_len(info.tf_num_bits) > at.size() - *used) {
      return fail(corrupt_postings("frequency block cut short"));
    }
    return;
  }
  const std::uint32_t n = info.num_docs;
  if (n == 0) {
    docs_.fill(TERMINATED);
    doc_count_ = 0;
    return;
  }
  if (offset > data_.size()) return fail(corrupt_postings("tail beyond the term's bytes"));
  std::span<const std::uint8_t> rest = data_.subspan(offset);
  // Tail gaps continue from the last full block's final document, so ids are absolute after
  // decoding.
  auto used = decode_vint_sorted_into(rest, skip_.last_doc_in_previous_block(), n, TERMINATED, docs_);
  if (!used) return fail(used.error());
  doc_count_ = n;
  rest = rest.subspan(*used);
  // The tail's frequencies are decoded only when bytes remain after its documents.
  if (mode_ == FreqReadingMode::ReadFreq && !rest.empty()) {
    auto freq_used = decode_vint_into(rest, n, TERMINATED, freqs_);
    if (!freq_used) return fail(freq_used.error());
    freq_count_ = n;
  }
}

void BlockSegmentPostings::unload() {
  loaded_ = false;
  block_max_score_cache_.reset();
}

void BlockSegmentPostings::advance() {
  skip_.advance();
  unload();
  load_block();
}

std::size_t BlockSegmentPostings::seek(std::uint32_t target) {
  // The block is unloaded only when the skip reader moved, so repeated seeks within one block
  // decode it once.
  if (skip_.seek(target)) unload();
  load_block();
  // This is a binary search over the 128 slots for the first document at least target. Example:
  // target between docs_[99] and docs_[100] gives i = 64, then 96, then 100.
  std::size_t i = docs_[63] < target ? 64 : 0;
  for (std::size_t step : {32, 16, 8, 4, 2, 1}) {
    if (docs_[i + step - 1] < target) i += step;
  }
  if (docs_[i] < target) {
    // Only a block whose documents contradict its skip entry gets here.
    fail(corrupt_postings("block documents below its skip entry"));
    return 0;
  }
  return i;
}

void BlockSegmentPostings::shallow_seek(std::uint32_t target) {
  // The block is unloaded without being decoded, so block_max_score can bound a skipped block from
  // its skip entry alone.
  if (skip_.seek(target)) unload();
}

float BlockSegmentPostings::block_max_score(const FieldNormReader& norms, const Bm25Weight& weight) {
  if (block_max_score_cache_) return *block_max_score_cache_;
  const BlockInfo& info = skip_.block_info();
  if (info.bit_packed) {
    block_max_score_cache_ = weight.score(info.block_max_fieldnorm_id, info.block_max_term_freq);
    return *block_max_score_cache_;
  }
  // An undecoded tail has no per-document data, so the weight's overall maximum is used as the
  // bound.
  if (!loaded_) return weight.max_score();
  // Only documents with decoded frequencies are scored. A document beyond the norms reader falls
  // back to id 0, and NaN scores are ignored.
  const std::size_t n = std::min(doc_count_, freq_count_);
  float best = 0.0F;
  bool any = false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t id = docs_[i] < norms.num_docs() ? norms.fieldnorm_id(docs_[i]) : 0;
    const float score = weight.score(id, freqs_[i]);
    if (std::isnan(score)) continue;
    if (!any || score > best) best = score;
    any = true;
  }
  block_max_score_cache_ = best;
  return best;
}

}  // namespace sorvik
