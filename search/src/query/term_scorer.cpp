#include "search/src/query/term_scorer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "search/src/postings/block_postings.h"

namespace sorvik {

TermScorer::TermScorer(SegmentPostings postings, FieldNormReader norms, Bm25Weight weight,
                       std::optional<float> segment_average)
    : postings_(std::move(postings)), norms_(std::move(norms)), weight_(std::move(weight)),
      max_score_(weight_.max_score()) {
  // A negative boost turns every bound around: scores then lie in
  // (weight, 0], and only 0 is a bound.
  if (weight_.weight() < 0.0F) {
    max_score_ = 0.0F;
    segment_average.reset();
  }
  const float searcher_average = weight_.average();
  if (segment_average && *segment_average > 0.0F && std::isfinite(*segment_average) && searcher_average > 0.0F &&
      std::isfinite(searcher_average) && freq_reading_mode() == FreqReadingMode::ReadFreq) {
    segment_norms_ = Bm25Weight::for_doc_freq(0, 0, *segment_average);
    average_ratio_ = std::min(1.0F, *segment_average / searcher_average);
  }
  checked(postings_.doc());
}

DocId TermScorer::stop_beyond(DocId d) {
  beyond_error_ = corrupt_postings(("document " + std::to_string(d) + " beyond the segment").c_str());
  return postings_.seek(TERMINATED);
}

const IoError* TermScorer::error() const {
  if (const IoError* e = postings_.error()) return e;
  return beyond_error_ ? &*beyond_error_ : nullptr;
}

DocId TermScorer::last_doc_in_block() const {
  if (!segment_norms_) return TERMINATED;
  return postings_.block_cursor().skip_reader().last_doc_in_block();
}

Score TermScorer::block_max_score() {
  if (!segment_norms_) return max_score_;
  BlockSegmentPostings& block = postings_.block_cursor();
  const BlockInfo& info = block.skip_reader().block_info();
  // The tail is bounded by its own documents, scored as they will be.
  if (!info.bit_packed) return block.block_max_score(norms_, weight_);
  const auto tf = static_cast<float>(info.block_max_term_freq);
  const float r = tf / (tf + segment_norms_->cache()[info.block_max_fieldnorm_id]);
  const float bound = weight_.weight() * (r / (r + average_ratio_ * (1.0F - r)));
  // A few units in the last place above: a bound a hair too high only
  // costs a block read, one too low loses a document.
  return bound * (1.0F + 16 * std::numeric_limits<float>::epsilon());
}

void TermScorer::shallow_seek(DocId target) {
  if (segment_norms_) postings_.block_cursor().shallow_seek(target);
}

ScoreExplanation TermScorer::explain() const { return weight_.explain(fieldnorm_id(), term_freq()); }

}  // namespace sorvik
