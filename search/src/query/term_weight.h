// The weight of a term query: the term, what to read of its postings and
// its BM25 weight, shared by the segments of one search.
//
// Per segment the term resolves to one of three scorers:
//   absent from the segment's dictionary          EmptyScorer
//   in every document, and nothing is scored      AllScorer (no postings read)
//   otherwise                                     TermScorer
#pragma once

#include <memory>
#include <variant>

#include "search/src/postings/bm25.h"
#include "search/src/query/all_scorer.h"
#include "search/src/query/empty_scorer.h"
#include "search/src/query/term_scorer.h"
#include "search/src/query/weight.h"
#include "search/src/schema/schema.h"
#include "search/src/schema/term.h"

namespace sorvik {

class TermWeight final : public Weight {
 public:
  // record: what the scorers read of the postings (Basic when nothing is
  // scored); similarity: the term's weight (Bm25Weight::without_scoring
  // when nothing is scored).
  TermWeight(Term term, RecordOption record, Bm25Weight similarity, bool scoring_enabled);

  // A TermScorer, an EmptyScorer or an AllScorer (see the top of this file).
  EngineResult<std::unique_ptr<Scorer>> scorer(const SegmentReader& segment, Score boost) const override;
  // The BM25 explanation of the document with the line "Term=<term>"; the
  // all-documents case explains as "AllQuery" with value 1.
  EngineResult<ScoreExplanation> explain(const SegmentReader& segment, DocId doc) const override;
  // Without deletes, the document frequency from the dictionary alone.
  EngineResult<std::uint32_t> count(const SegmentReader& segment) const override;
  EngineResult<void> for_each(const SegmentReader& segment, const DocScoreCallback& callback) const override;
  // An absent term calls nothing at all.
  EngineResult<void> for_each_no_score(const SegmentReader& segment,
                                       const DocBufferCallback& callback) const override;
  // Passes over postings blocks that cannot beat the threshold. On the
  // all-documents scorer (nothing scored) it is the InvalidArgument "for
  // each pruning should only be called if scoring is enabled".
  EngineResult<void> for_each_pruning(Score threshold, const SegmentReader& segment,
                                      const PruningCallback& callback) const override;

  const Term& term() const { return term_; }
  bool scoring_enabled() const { return scoring_enabled_; }

 private:
  using Specialized = std::variant<EmptyScorer, AllScorer, TermScorer>;
  EngineResult<Specialized> specialized_scorer(const SegmentReader& segment, Score boost) const;

  Term term_;
  RecordOption record_;
  Bm25Weight similarity_;
  bool scoring_enabled_;
};

}  // namespace sorvik
