// Sub-queries combined by occur: every Must clause has to match, no
// MustNot clause may, and Should clauses add to the score; with
// minimum_number_should_match some of them are required too.
//
//   debug text: "BooleanQuery { subqueries: [(" occur ", " sub-query ")...],
//                minimum_number_should_match: " n " }"
//
// Per segment the weight builds one scorer from the clauses' scorers:
//   1. clauses that match nothing or everything are taken out first (an
//      empty Must or an all-documents MustNot empties the query);
//   2. the Should clauses become an optional part (scores only), a
//      required union, a required min-match union, or join the Must
//      clauses when all of them are required;
//   3. the Must clauses are intersected, the parts joined, and the MustNot
//      clauses excluded.
// A disjunction of scorers that carry block bounds is kept as a list, so
// that a top-N walk can run block-WAND over it.
//
// Must clauses that are the same query (the same word typed many times)
// share one scorer per segment: an intersection moves its children
// together, so the copies read their postings once, and each still adds
// its own score, in the order separate scorers would.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "search/query-grammar/occur.h"
#include "search/src/query/query.h"
#include "search/src/query/union_scorers.h"
#include "search/src/query/weight.h"

namespace sorvik {

using BooleanClause = std::pair<Occur, std::unique_ptr<Query>>;

class BooleanQuery final : public Query {
 public:
  BooleanQuery(std::vector<BooleanClause> subqueries, std::uint64_t minimum_number_should_match = 0)
      : subqueries_(std::move(subqueries)), minimum_number_should_match_(minimum_number_should_match) {}

  std::unique_ptr<Query> box_clone() const override;
  std::string debug() const override;
  EngineResult<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override;
  void query_terms(const QueryTermVisitor& visitor) const override {
    for (const auto& [occur, query] : subqueries_) query->query_terms(visitor);
  }

  const std::vector<BooleanClause>& clauses() const { return subqueries_; }
  std::uint64_t minimum_number_should_match() const { return minimum_number_should_match_; }

 private:
  std::vector<BooleanClause> subqueries_;
  std::uint64_t minimum_number_should_match_;
};

class BooleanWeight final : public Weight {
 public:
  // same_as: empty, or for each clause the index of the first clause it
  // repeats (itself when none); only a Must clause may repeat another Must
  // clause, and a repeat's weight may be null.
  BooleanWeight(std::vector<std::pair<Occur, std::unique_ptr<Weight>>> weights, ScoreCombiner combiner,
                std::uint64_t minimum_number_should_match, bool scoring_enabled,
                std::vector<std::size_t> same_as = {})
      : weights_(std::move(weights)),
        combiner_(combiner),
        minimum_number_should_match_(minimum_number_should_match),
        scoring_enabled_(scoring_enabled),
        same_as_(std::move(same_as)) {}

  // No clause, or a lone MustNot: nothing. A lone other clause: its own
  // scorer. Otherwise the combined scorer (constant scores when scoring is
  // disabled).
  EngineResult<std::unique_ptr<Scorer>> scorer(const SegmentReader& segment, Score boost) const override;
  // "BooleanClause. sum of ..." with the Should and Must clauses that
  // match as details, or "BooleanQuery with no scoring".
  EngineResult<ScoreExplanation> explain(const SegmentReader& segment, DocId doc) const override;
  EngineResult<std::uint32_t> count(const SegmentReader& segment) const override;
  EngineResult<void> for_each(const SegmentReader& segment, const DocScoreCallback& callback) const override;
  EngineResult<void> for_each_no_score(const SegmentReader& segment,
                                       const DocBufferCallback& callback) const override;
  // A disjunction kept as a list runs block-WAND; anything else scores
  // every match.
  EngineResult<void> for_each_pruning(Score threshold, const SegmentReader& segment,
                                      const PruningCallback& callback) const override;

  // What the clauses combine into for one segment: a disjunction kept as
  // a list for block-WAND, or one scorer.
  struct Combined {
    std::vector<std::unique_ptr<Scorer>> disjunction;  // used when scorer is null
    std::unique_ptr<Scorer> scorer;
  };
  EngineResult<Combined> combined_scorer(const SegmentReader& segment, Score boost, ScoreCombiner combiner) const;

 private:
  std::vector<std::pair<Occur, std::unique_ptr<Weight>>> weights_;
  ScoreCombiner combiner_;
  std::uint64_t minimum_number_should_match_;
  bool scoring_enabled_;
  std::vector<std::size_t> same_as_;

  std::size_t first_of(std::size_t clause) const { return same_as_.empty() ? clause : same_as_[clause]; }
};

// The same query in the sense of sharing: a text equal for two queries
// only when they build the same scorers with the same scores (term,
// phrase, boost and boolean queries made of them); nothing for the other
// kinds, which are never shared.
std::optional<std::string> clause_sharing_key(const Query& query);

// Iterates the required scorer alone; the optional one only adds its score
// on the documents it also holds.
class RequiredOptionalScorer final : public Scorer {
 public:
  RequiredOptionalScorer(std::unique_ptr<Scorer> required, std::unique_ptr<Scorer> optional, ScoreCombiner combiner)
      : required_(std::move(required)), optional_(std::move(optional)), combiner_(combiner) {}

  DocId advance() override {
    cached_.reset();
    return required_->advance();
  }
  DocId seek(DocId target) override {
    cached_.reset();
    return required_->seek(target);
  }
  std::pair<bool, DocId> seek_exact(DocId target) override {
    cached_.reset();
    return required_->seek_exact(target);
  }
  std::size_t fill_buffer(std::span<DocId, kCursorBufferLen> buffer) override {
    cached_.reset();
    return required_->fill_buffer(buffer);
  }
  DocId doc() const override { return required_->doc(); }
  std::uint32_t size_hint() const override { return required_->size_hint(); }
  std::uint64_t cost() const override { return required_->cost(); }
  std::uint32_t count(const BitSet& alive) override {
    cached_.reset();
    return required_->count(alive);
  }
  std::uint32_t count_including_deleted() override {
    cached_.reset();
    return required_->count_including_deleted();
  }
  const IoError* error() const override;

  Score score() override;
  Score max_score() const override;

 private:
  std::unique_ptr<Scorer> required_;
  std::unique_ptr<Scorer> optional_;
  ScoreCombiner combiner_;
  std::optional<Score> cached_;
};

}  // namespace sorvik
