#include "search/src/query/term_scorer.h"

#include <string>

#include "search/src/postings/block_postings.h"

namespace sorvik {

TermScorer::TermScorer(SegmentPostings postings, FieldNormReader norms, Bm25Weight weight)
    : postings_(std::move(postings)), norms_(std::move(norms)), weight_(std::move(weight)),
      max_score_(weight_.max_score()) {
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
  return postings_.block_cursor().skip_reader().last_doc_in_block();
}

Score TermScorer::block_max_score() { return postings_.block_cursor().block_max_score(norms_, weight_); }

void TermScorer::shallow_seek(DocId target) {
  postings_.block_cursor().shallow_seek(target);
}

ScoreExplanation TermScorer::explain() const { return weight_.explain(fieldnorm_id(), term_freq()); }

}  // namespace sorvik
