// A phrase: terms of one field at given relative positions, exactly or
// within a slop, scored with BM25 over the phrase's count (the idf is the
// sum of the terms' idfs).
//
//   debug text: "PhraseQuery { field: Field(n), phrase_terms: [(pos, term)...], slop: s }"
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "search/src/postings/bm25.h"
#include "search/src/query/phrase_scorer.h"
#include "search/src/query/query.h"
#include "search/src/query/weight.h"

namespace sorvik {

using PhraseTerm = std::pair<std::uint32_t, Term>;  // query position, term

// The field must be text or JSON indexed with positions; otherwise the
// SchemaError "Applied phrase query on field \"<name>\", which does not
// have positions indexed".
EngineResult<void> check_phrase_field(const Schema& schema, Field field);

// "[(0, Term(...)), (1, Term(...))]"
std::string phrase_terms_debug(const std::vector<PhraseTerm>& terms);

class PhraseQuery final : public Query {
 public:
  // The terms at positions 0, 1, 2, ... with slop 0.
  static PhraseQuery new_phrase(std::vector<Term> terms);
  // Sorted by position (stable). requires, fatal: at least two terms ("A
  // phrase query is required to have strictly more than one term."), all
  // of one field ("All terms from a phrase query must belong to the same
  // field").
  static PhraseQuery with_positions_and_slop(std::vector<PhraseTerm> terms, std::uint32_t slop);

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<PhraseQuery>(*this); }
  std::string debug() const override;
  EngineResult<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override;
  void query_terms(const QueryTermVisitor& visitor) const override {
    for (const auto& [position, term] : terms_) visitor(term, true);
  }

  Field field() const { return field_; }
  const std::vector<PhraseTerm>& phrase_terms() const { return terms_; }
  std::uint32_t slop() const { return slop_; }

 private:
  PhraseQuery(std::vector<PhraseTerm> terms, Field field, std::uint32_t slop)
      : terms_(std::move(terms)), field_(field), slop_(slop) {}
  std::vector<PhraseTerm> terms_;
  Field field_;
  std::uint32_t slop_;
};

// Opens the postings (with positions) of each distinct term in the
// segment, once however often the phrase repeats it; nothing when one of
// them is absent there. The places keep the terms' order.
EngineResult<std::optional<PhrasePostings>> open_phrase_postings(const SegmentReader& segment,
                                                                 const std::vector<PhraseTerm>& terms);
// The norms a phrase scores with: the field's own when scoring (the
// constant id 1 when it keeps none), else the constant.
EngineResult<FieldNormReader> phrase_norms(const SegmentReader& segment, Field field, bool scoring);

class PhraseWeight final : public Weight {
 public:
  PhraseWeight(std::vector<PhraseTerm> terms, std::optional<Bm25Weight> similarity, std::uint32_t slop)
      : terms_(std::move(terms)), similarity_(std::move(similarity)), slop_(slop) {}

  // Nothing when a term is absent from the segment.
  EngineResult<std::unique_ptr<PhraseScorer>> phrase_scorer(const SegmentReader& segment, Score boost) const;
  EngineResult<std::unique_ptr<Scorer>> scorer(const SegmentReader& segment, Score boost) const override;
  // "Phrase Scorer" with the BM25 explanation of the count as detail when scoring.
  EngineResult<ScoreExplanation> explain(const SegmentReader& segment, DocId doc) const override;

 private:
  std::vector<PhraseTerm> terms_;
  std::optional<Bm25Weight> similarity_;
  std::uint32_t slop_;
};

}  // namespace sorvik
