// The BM25 scorer of one term in one segment: the term's postings, the
// field's norms and the term's weight (the boost already folded in).
//
//   score = weight * (tf / (tf + cache[fieldnorm id of the document]))
//
// with weight and cache those of the Bm25Weight (bm25.h), tf the current
// posting's term frequency.
//
// Block bounds. The skip entry of a bit-packed block names the (field-norm
// id, frequency) pair of its best document, chosen by the segment's writer
// with the segment's own average length. The searcher scores with the
// average over all its segments, under which another document of the
// block may score higher, so the pair's score is not a bound by itself.
// With r the pair's tf / (tf + c_w(id)) under the segment's average and
// p = min(1, segment average / searcher average), every document of the
// block scores at most
//   weight * r / (r + p * (1 - r))
// (lengths weigh less under a larger average: c_s >= p * c_w). That is the
// bound given, nudged up against rounding; with equal averages it is the
// pair's own score. Block bounds are given only when frequencies are read
// and the field's real norms are known; otherwise the scorer keeps the
// default (no block skipping), which is always sound.
#pragma once

#include <cstdint>
#include <optional>

#include "search/common/io_error.h"
#include "search/src/postings/bm25.h"
#include "search/src/postings/fieldnorm.h"
#include "search/src/postings/score_explanation.h"
#include "search/src/postings/segment_postings.h"
#include "search/src/query/scorer.h"

namespace sorvik {

class TermScorer final : public Scorer {
 public:
  // norms: one id per document of the segment (a constant reader where the
  // field keeps no norms or nothing is scored). segment_average: the
  // field's average length in this segment, known when norms are real;
  // without it the scorer gives no block bounds.
  TermScorer(SegmentPostings postings, FieldNormReader norms, Bm25Weight weight,
             std::optional<float> segment_average = std::nullopt);

  DocId advance() override { return checked(postings_.advance()); }
  DocId seek(DocId target) override { return checked(postings_.seek(target)); }
  DocId doc() const override { return postings_.doc(); }
  // The term's document frequency.
  std::uint32_t size_hint() const override { return postings_.size_hint(); }
  const IoError* error() const override;

  Score score() override {
    return weight_.score(norms_.fieldnorm_id(postings_.doc()), postings_.term_freq());
  }
  // The weight at the longest field length and a frequency equal to it.
  Score max_score() const override { return max_score_; }
  DocId last_doc_in_block() const override;
  Score block_max_score() override;
  void shallow_seek(DocId target) override;

  std::uint32_t term_freq() const { return postings_.term_freq(); }
  std::uint8_t fieldnorm_id() const { return norms_.fieldnorm_id(postings_.doc()); }
  // Only scorers that read frequencies take part in block-wise unions.
  FreqReadingMode freq_reading_mode() const { return postings_.block_cursor().freq_reading_mode(); }
  const Bm25Weight& weight() const { return weight_; }
  SegmentPostings& postings() { return postings_; }
  // The weight's explanation of the current document.
  ScoreExplanation explain() const;

 private:
  // A document at or past the segment's end can only come from damaged
  // postings: the cursor stops there (moving its postings to their end)
  // instead of reading a norm that does not exist.
  DocId checked(DocId d) {
    if (d >= norms_.num_docs() && d != TERMINATED) [[unlikely]] return stop_beyond(d);
    return d;
  }
  DocId stop_beyond(DocId d);

  SegmentPostings postings_;
  FieldNormReader norms_;
  Bm25Weight weight_;
  Score max_score_;
  // The segment writer's length normalisation, for the block bounds.
  std::optional<Bm25Weight> segment_norms_;
  float average_ratio_ = 1.0F;  // min(1, segment average / searcher average)
  std::optional<IoError> beyond_error_;
};

}  // namespace sorvik
