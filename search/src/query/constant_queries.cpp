/*
 * Weights for the match-all, match-nothing and boost queries, plus the score text that their debug
 * and explain strings use.
 */
#include "search/src/query/constant_queries.h"

#include <charconv>

#include "search/src/index/segment_reader.h"
#include "search/src/query/all_scorer.h"
#include "search/src/query/const_scorer.h"
#include "search/src/query/empty_scorer.h"

namespace sorvik {

std::string score_text(Score value) {
  char buf[32];
  // to_chars with no format gives the shortest text that reads back as the same float.
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

EngineResult<std::unique_ptr<Weight>> AllQuery::weight(const ScoringMode&) const {
  return std::make_unique<AllWeight>();
}

EngineResult<std::unique_ptr<Weight>> EmptyQuery::weight(const ScoringMode&) const {
  return std::make_unique<EmptyWeight>();
}

std::string BoostQuery::debug() const {
  return "Boost(query=" + inner_->debug() + ", boost=" + score_text(factor_) + ")";
}

EngineResult<std::unique_ptr<Weight>> BoostQuery::weight(const ScoringMode& mode) const {
  auto inner = inner_->weight(mode);
  if (!inner) return std::unexpected(inner.error());
  // With scoring off, a boost cannot change anything, so the inner weight is returned unwrapped.
  if (!mode.is_scoring_enabled()) return inner;
  return std::make_unique<BoostWeight>(std::move(*inner), factor_);
}

EngineResult<std::unique_ptr<Scorer>> AllWeight::scorer(const SegmentReader& segment, Score boost) const {
  auto all = std::make_unique<AllScorer>(segment.max_doc());
  // A boost of exactly 1 keeps the bare AllScorer, which BooleanWeight recognizes as constant by
  // its type; any other boost wraps it in a ConstScorer.
  if (boost == 1.0F) return all;
  return std::make_unique<ConstScorer>(std::move(all), boost);
}

EngineResult<ScoreExplanation> AllWeight::explain(const SegmentReader& segment, DocId doc) const {
  // Every doc below max_doc matches, with score 1.
  if (doc >= segment.max_doc()) return std::unexpected(does_not_match(doc));
  return ScoreExplanation("AllQuery", 1.0F);
}

EngineResult<std::unique_ptr<Scorer>> EmptyWeight::scorer(const SegmentReader&, Score) const {
  return std::make_unique<EmptyScorer>();
}

EngineResult<ScoreExplanation> EmptyWeight::explain(const SegmentReader&, DocId doc) const {
  return std::unexpected(does_not_match(doc));
}

EngineResult<ScoreExplanation> BoostWeight::explain(const SegmentReader& segment, DocId doc) const {
  auto inner = inner_->explain(segment, doc);
  if (!inner) return std::unexpected(inner.error());
  // The value is the inner value times the factor; for example, 0.5 with factor 2 gives 1.
  ScoreExplanation out("Boost x" + score_text(factor_) + " of ...", inner->value * factor_);
  out.add_detail(std::move(*inner));
  return out;
}

}  // namespace sorvik
