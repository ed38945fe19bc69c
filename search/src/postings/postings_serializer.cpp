/*
 * Streams one field's postings term by term. new_term resets the per-term buffers, and write_doc
 * buffers documents and frequencies, packing every 128 of them into a block with a skip entry.
 * close_term writes the term's skip data, blocks and VInt tail, closes its position stream and
 * records its byte ranges in the term dictionary. Norms, when given, yield each full block's
 * maximum through a BM25 weight; close ends any open term and finishes the dictionary.
 */
#include "search/src/postings/postings_serializer.h"

#include <algorithm>
#include <string>

#include "base/panic.h"
#include "search/common/coding.h"
#include "search/common/vint.h"

namespace sorvik {

std::expected<FieldSerializer, IoError> FieldSerializer::open(RecordOption record, std::uint64_t total_num_tokens,
                                                              WriteHandle& postings, WriteHandle& positions,
                                                              WriteHandle& terms,
                                                              std::optional<FieldNormReader> norms) {
  auto dictionary = TermDictionaryBuilder::create(terms);
  if (!dictionary) return std::unexpected(dictionary.error());
  std::vector<std::uint8_t> header;
  append_u64_le(header, total_num_tokens);
  // The header is written before the constructor reads postings.written_bytes(), so base_ lands
  // just after it and term offsets count from there.
  if (auto r = postings.write(header); !r) return std::unexpected(r.error());
  float average = 0.0F;
  if (norms && norms->num_docs() > 0) {
    // Average tokens per document: 1000 tokens over 40 documents give 25.0; it stays 0 without
    // norms or with zero documents, so nothing divides by zero.
    average = static_cast<float>(total_num_tokens) / static_cast<float>(norms->num_docs());
  }
  return FieldSerializer(record, postings, positions, terms, std::move(*dictionary), std::move(norms), average);
}

FieldSerializer::FieldSerializer(RecordOption record, WriteHandle& postings, WriteHandle& positions,
                                 WriteHandle& terms_section, TermDictionaryBuilder terms, std::optional<FieldNormReader> norms,
                                 float average_norm)
    : record_(record),
      postings_(&postings),
      terms_section_(&terms_section),
      terms_(std::move(terms)),
      norms_(std::move(norms)),
      average_norm_(average_norm),
      base_(postings.written_bytes()),
      encoder_(std::make_unique<BlockEncoder>()) {
  if (record == RecordOption::WithFreqsAndPositions) positions_ = std::make_unique<PositionSerializer>(positions);
}

std::expected<void, IoError> FieldSerializer::new_term(std::span<const std::uint8_t> term,
                                                       std::uint32_t term_doc_freq, bool record_term_freq) {
  ORVEL_CHECK_MSG(!term_open_, "Called new_term, while the previous term was not closed.");
  if (auto r = terms_.insert_key(term); !r) return r;
  term_open_ = true;
  buffered_ = 0;
  last_block_doc_ = 0;
  doc_count_ = 0;
  skip_.clear();
  blocks_.clear();
  info_ = TermInfo{};
  // postings_start is relative to base_, while positions_start is the position serializer's own
  // byte count, which starts at zero when this serializer is built.
  info_.postings_start = postings_->written_bytes() - base_;
  info_.positions_start = positions_ ? positions_->written_bytes() : 0;
  term_has_freqs_ = record_ != RecordOption::Basic && record_term_freq;
  weight_.reset();
  if (term_has_freqs_ && norms_ && norms_->num_docs() > 0) {
    weight_ = Bm25Weight::for_doc_freq(term_doc_freq, norms_->num_docs(), average_norm_);
  }
  return {};
}

void FieldSerializer::write_doc(std::uint32_t doc, std::uint32_t term_freq,
                                std::span<const std::uint32_t> position_deltas) {
  ORVEL_CHECK(term_open_);
  ORVEL_CHECK(doc < TERMINATED);
  ++doc_count_;
  docs_[buffered_] = doc;
  freqs_[buffered_] = term_freq;
  // The block is packed as soon as the 128th document arrives, so buffered_ stays below 128
  // between calls and close_term sees only a partial tail.
  if (++buffered_ == kBlockLen) write_block();
  if (positions_) {
    ORVEL_CHECK(position_deltas.size() == term_freq);
    positions_->write_all(position_deltas);
  }
}

// The document whose tf / (tf + norm cache) is largest, ties to the later
// one; (0, 0) without a weight.
std::pair<std::uint8_t, std::uint8_t> FieldSerializer::block_max_pair() const {
  if (!weight_) return {0, 0};
  const auto& cache = weight_->cache();
  std::size_t best = 0;
  float best_value = 0.0F;
  for (std::size_t i = 0; i < kBlockLen; ++i) {
    const auto tf = static_cast<float>(freqs_[i]);
    const float value = tf / (tf + cache[norms_->fieldnorm_id(docs_[i])]);
    // Only called on a full buffer, so all 128 slots hold real documents; i == 0 seeds the search
    // with the first of them.
    if (i == 0 || !(best_value > value)) {
      best = i;
      best_value = value;
    }
  }
  // The frequency is capped to fit a byte: a best tf of 300 is stored as 255.
  return {norms_->fieldnorm_id(docs_[best]), static_cast<std::uint8_t>(std::min<std::uint32_t>(freqs_[best], 255))};
}

void FieldSerializer::write_block() {
  // Documents are packed as gaps from the last document of the previous block (0 for the first),
  // which is why last_block_doc_ is updated only after compressing.
  const PackedBlock docs = encoder_->compress_block_sorted(std::span<const std::uint32_t, kBlockLen>(docs_),
                                                           last_block_doc_);
  // The flag byte has room for widths up to 31: a width of 32 (documents
  // out of order, or ids past TERMINATED) would read back as width 0.
  ORVEL_CHECK_MSG(docs.width < 32, "bitwidth needs to be less than 32, but got " + std::to_string(docs.width));
  last_block_doc_ = docs_[kBlockLen - 1];
  append_u32_le(skip_, last_block_doc_);
  skip_.push_back(static_cast<std::uint8_t>(docs.width | kStrictDeltaFlag));
  blocks_.insert(blocks_.end(), docs.bytes.begin(), docs.bytes.end());
  if (term_has_freqs_) {
    const PackedBlock freqs = encoder_->compress_block(freqs_, /*minus_one=*/true);
    blocks_.insert(blocks_.end(), freqs.bytes.begin(), freqs.bytes.end());
    skip_.push_back(freqs.width);
    if (record_ == RecordOption::WithFreqsAndPositions) {
      std::uint32_t tf_sum = 0;
      for (std::uint32_t tf : freqs_) tf_sum += tf;
      append_u32_le(skip_, tf_sum);
    }
    const auto [norm_id, tf] = block_max_pair();
    skip_.push_back(norm_id);
    skip_.push_back(tf);
  }
  buffered_ = 0;
}

std::expected<void, IoError> FieldSerializer::close_term() {
  if (!term_open_) return {};
  std::uint32_t previous = last_block_doc_;
  for (std::size_t i = 0; i < buffered_; ++i) {
    // Tail deltas start from the last full block's final document: after a block ending at 500,
    // tail documents 503 and 510 are stored as 3 and 7.
    vint_encode_u64(docs_[i] - previous, blocks_);
    previous = docs_[i];
  }
  if (term_has_freqs_) {
    for (std::size_t i = 0; i < buffered_; ++i) vint_encode_u64(freqs_[i], blocks_);
  }
  buffered_ = 0;
  // Skip data exist only for terms with at least one full block, and are prefixed by their byte
  // length so a reader can step over them.
  if (doc_count_ >= kBlockLen) {
    std::vector<std::uint8_t> len;
    vint_encode_u64(skip_.size(), len);
    if (auto r = postings_->write(len); !r) return r;
    if (auto r = postings_->write(skip_); !r) return r;
  }
  if (auto r = postings_->write(blocks_); !r) return r;
  skip_.clear();
  blocks_.clear();
  if (positions_) {
    if (auto r = positions_->close_term(); !r) return r;
    info_.positions_end = positions_->written_bytes();
  }
  info_.doc_freq = doc_count_;
  info_.postings_end = postings_->written_bytes() - base_;
  term_open_ = false;
  return terms_.push_term_info(info_);
}

std::expected<void, IoError> FieldSerializer::close() && {
  if (auto r = close_term(); !r) return r;
  if (auto r = std::move(terms_).finish(); !r) return r;
  // The dictionary kind is appended to the term section after the dictionary is finished.
  return write_term_dictionary_kind(*terms_section_);
}

}  // namespace sorvik
