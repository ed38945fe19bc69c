// The three small query kinds the others build on:
//   AllQuery     every document of every segment, score 1 (times the boost)
//   EmptyQuery   nothing
//   BoostQuery   another query with its scores multiplied by a factor
//
//   debug text: "AllQuery" | "EmptyQuery" | "Boost(query=" inner ", boost=" factor ")"
//
// A boost has no scorer of its own: its weight builds the inner weight's
// scorer with the factor folded into the boost, so nested boosts multiply
// and a term's BM25 weight is scaled where it is computed.
#pragma once

#include <memory>
#include <string>

#include "search/src/query/query.h"
#include "search/src/query/weight.h"

namespace sorvik {

class AllQuery final : public Query {
 public:
  std::unique_ptr<Query> box_clone() const override { return std::make_unique<AllQuery>(); }
  std::string debug() const override { return "AllQuery"; }
  EngineResult<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override;
};

class EmptyQuery final : public Query {
 public:
  std::unique_ptr<Query> box_clone() const override { return std::make_unique<EmptyQuery>(); }
  std::string debug() const override { return "EmptyQuery"; }
  EngineResult<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override;
  // Nothing matches: no segment is looked at.
  EngineResult<std::uint64_t> count(const Searcher&) const override { return 0; }
};

class BoostQuery final : public Query {
 public:
  BoostQuery(std::unique_ptr<Query> inner, Score factor) : inner_(std::move(inner)), factor_(factor) {}

  std::unique_ptr<Query> box_clone() const override {
    return std::make_unique<BoostQuery>(inner_->box_clone(), factor_);
  }
  std::string debug() const override;
  // Scoring disabled: the inner weight itself, the factor changes nothing.
  EngineResult<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override;
  void query_terms(const QueryTermVisitor& visitor) const override { inner_->query_terms(visitor); }

  const Query& inner() const { return *inner_; }
  Score factor() const { return factor_; }

 private:
  std::unique_ptr<Query> inner_;
  Score factor_;
};

class AllWeight final : public Weight {
 public:
  // Boost 1: a plain AllScorer; any other: every document scores the boost.
  EngineResult<std::unique_ptr<Scorer>> scorer(const SegmentReader& segment, Score boost) const override;
  EngineResult<ScoreExplanation> explain(const SegmentReader& segment, DocId doc) const override;
};

class EmptyWeight final : public Weight {
 public:
  EngineResult<std::unique_ptr<Scorer>> scorer(const SegmentReader& segment, Score boost) const override;
  EngineResult<ScoreExplanation> explain(const SegmentReader& segment, DocId doc) const override;
  EngineResult<std::uint32_t> count(const SegmentReader&) const override { return 0; }
};

class BoostWeight final : public Weight {
 public:
  BoostWeight(std::unique_ptr<Weight> inner, Score factor) : inner_(std::move(inner)), factor_(factor) {}

  EngineResult<std::unique_ptr<Scorer>> scorer(const SegmentReader& segment, Score boost) const override {
    return inner_->scorer(segment, boost * factor_);
  }
  // "Boost x<factor> of ...", the inner value times the factor, the inner
  // explanation as the one detail.
  EngineResult<ScoreExplanation> explain(const SegmentReader& segment, DocId doc) const override;
  EngineResult<std::uint32_t> count(const SegmentReader& segment) const override { return inner_->count(segment); }

 private:
  std::unique_ptr<Weight> inner_;
  Score factor_;
};

// The shortest decimal that reads back as the same float: 2, 0.5.
std::string score_text(Score value);

}  // namespace sorvik
