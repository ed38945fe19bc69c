/*
 * BooleanQuery turns its clauses into a BooleanWeight, first keying each Must clause with
 * clause_sharing_key so that a repeated one gets a null weight and a same_as entry naming its
 * first copy. For each segment, combined_scorer asks each clause weight for a scorer once and
 * routes repeats through SharedClauseCopy wrappers over one SharedClause. It then sorts the other
 * scorers by occur and assembles the result, and every scorer, count, explain and walk entry point
 * starts from it. boxed folds a Combined into one scorer, except that for_each_pruning hands a
 * kept disjunction list straight to block_wand.
 */
#include "search/src/query/boolean_query.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <unordered_map>

#include "base/panic.h"
#include "search/src/index/segment_reader.h"
#include "search/src/query/all_scorer.h"
#include "search/src/query/block_wand.h"
#include "search/src/query/constant_queries.h"
#include "search/src/query/empty_scorer.h"
#include "search/src/query/exclude_scorer.h"
#include "search/src/query/intersection.h"
#include "search/src/query/phrase_query.h"
#include "search/src/query/scorer_heap.h"
#include "search/src/query/term_query.h"

namespace sorvik {

std::unique_ptr<Query> BooleanQuery::box_clone() const {
  std::vector<BooleanClause> clauses;
  clauses.reserve(subqueries_.size());
  // Each clause keeps its occur and gets its sub-query from that sub-query's own box_clone; the
  // minimum count is carried over unchanged.
  for (const auto& [occur, query] : subqueries_) clauses.emplace_back(occur, query->box_clone());
  return std::make_unique<BooleanQuery>(std::move(clauses), minimum_number_should_match_);
}

std::string BooleanQuery::debug() const {
  std::string out = "BooleanQuery { subqueries: [";
  for (std::size_t i = 0; i < subqueries_.size(); ++i) {
    if (i) out += ", ";
    out += "(";
    out += occur_name(subqueries_[i].first);
    out += ", " + subqueries_[i].second->debug() + ")";
  }
  out += "], minimum_number_should_match: " + std::to_string(minimum_number_should_match_) + " }";
  return out;
}

namespace {

// Field id, byte count, then the raw bytes: the count prefix keeps keys from running together, so
// a phrase of "ab" then "c" never produces the same text as "a" then "bc".
void append_term_key(std::string& out, const Term& term) {
  const auto bytes = term.as_bytes();
  out += std::to_string(term.field().id) + ":" + std::to_string(bytes.size()) + ":";
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

// Each kind gets its own leading letter, and every parameter that changes matching or scores is
// written in: record option, slop and positions, boost bits, and occur and minimum count. Any part
// with no key makes the whole key absent, so a boolean that holds some other query kind is never
// shared.
std::optional<std::string> clause_sharing_key(const Query& query) {
  if (const auto* term = dynamic_cast<const TermQuery*>(&query)) {
    std::string out = "T" + std::to_string(static_cast<int>(term->record_option())) + ":";
    append_term_key(out, term->term());
    return out;
  }
  if (const auto* phrase = dynamic_cast<const PhraseQuery*>(&query)) {
    std::string out = "P" + std::to_string(phrase->slop());
    for (const auto& [position, term] : phrase->phrase_terms()) {
      out += "," + std::to_string(position) + ":";
      append_term_key(out, term);
    }
    return out;
  }
  if (const auto* boost = dynamic_cast<const BoostQuery*>(&query)) {
    auto inner = clause_sharing_key(boost->inner());
    if (!inner) return std::nullopt;
    // The factor is written as its raw float bits, so only bit-identical factors share a key; 0.0
    // and -0.0, for example, stay distinct.
    return "B" + std::to_string(std::bit_cast<std::uint32_t>(boost->factor())) + "(" + *inner + ")";
  }
  if (const auto* boolean = dynamic_cast<const BooleanQuery*>(&query)) {
    std::string out = "Q" + std::to_string(boolean->minimum_number_should_match()) + "(";
    for (const auto& [occur, sub] : boolean->clauses()) {
      auto key = clause_sharing_key(*sub);
      if (!key) return std::nullopt;
      // Each sub-key is length-prefixed like the term bytes, so nested clause lists stay
      // unambiguous.
      out += std::to_string(static_cast<int>(occur)) + ":" + std::to_string(key->size()) + ":" + *key;
    }
    return out + ")";
  }
  return std::nullopt;
}

EngineResult<std::unique_ptr<Weight>> BooleanQuery::weight(const ScoringMode& mode) const {
  // Repeated Must clauses: each one after the first names the first.
  std::vector<std::size_t> same_as(subqueries_.size());
  bool any_repeat = false;
  std::unordered_map<std::string, std::size_t> first_must;
  // Sharing is sought only when there are at least two Must clauses; otherwise every clause stays
  // itself and same_as ends up empty.
  const auto musts = std::count_if(subqueries_.begin(), subqueries_.end(),
                                   [](const BooleanClause& c) { return c.first == Occur::Must; });
  for (std::size_t i = 0; i < subqueries_.size(); ++i) {
    same_as[i] = i;
    if (musts < 2 || subqueries_[i].first != Occur::Must) continue;
    auto key = clause_sharing_key(*subqueries_[i].second);
    if (!key) continue;
    // emplace keeps the first index seen for a key, and a later equal key finds it. Example: [Must
    // a, Should b, Must a] gives same_as [0, 1, 0].
    const auto [at, fresh] = first_must.emplace(std::move(*key), i);
    if (!fresh) {
      same_as[i] = at->second;
      any_repeat = true;
    }
  }
  // An empty same_as stands for no repeats, and first_of then treats every clause as its own
  // first.
  if (!any_repeat) same_as.clear();

  std::vector<std::pair<Occur, std::unique_ptr<Weight>>> weights;
  weights.reserve(subqueries_.size());
  for (std::size_t i = 0; i < subqueries_.size(); ++i) {
    const auto& [occur, query] = subqueries_[i];
    // A repeat gets no weight of its own; combined_scorer and explain reach the first copy's
    // weight through first_of, so the shared sub-query's weight is built only once.
    if (!same_as.empty() && same_as[i] != i) {
      weights.emplace_back(occur, nullptr);  // the first copy's weight serves
      continue;
    }
    auto w = query->weight(mode);
    // The first sub-weight that fails ends the whole call with its error.
    if (!w) return std::unexpected(w.error());
    weights.emplace_back(occur, std::move(*w));
  }
  return std::make_unique<BooleanWeight>(std::move(weights), ScoreCombiner::Sum, minimum_number_should_match_,
                                         mode.is_scoring_enabled(), std::move(same_as));
}

namespace {

using Combined = BooleanWeight::Combined;

// Wraps a single scorer as a Combined with an empty disjunction list, which is the form boxed
// returns unchanged.
Combined one(std::unique_ptr<Scorer> scorer) { return Combined{{}, std::move(scorer)}; }

// One scorer that several copies of a Must clause walk together, with
// where it stands and its score there, so that each copy's step and score
// cost no call into it once one copy has made them.
struct SharedClause {
  explicit SharedClause(std::unique_ptr<Scorer> s) : scorer(std::move(s)) {}
  std::unique_ptr<Scorer> scorer;
  bool placed = false;  // doc read from the scorer since it was built
  DocId doc = TERMINATED;
  DocId scored_doc = TERMINATED;  // where score was taken
  Score score = 0.0F;
  DocId confirmed_doc = TERMINATED;  // where confirmed was last asked
  bool confirmed = false;

  // The scorer's doc is read only on first use; after that every move goes through moved, so the
  // cached doc follows the scorer without further calls.
  DocId at() {
    if (!placed) {
      doc = scorer->doc();
      placed = true;
    }
    return doc;
  }
  // Records where a move by any copy left the shared scorer and hands the doc back, so the caller
  // can return it directly.
  DocId moved(DocId d) {
    placed = true;
    doc = d;
    return d;
  }
};

// One copy. The copies are walked only by seeks whose targets never go
// down, as an intersection walks its children: a seek the shared scorer
// already stands at or past answers where it stands, which is where this
// copy's own scorer would stand. A candidate is confirmed and scored once
// for all.
class SharedClauseCopy final : public Scorer {
 public:
  explicit SharedClauseCopy(std::shared_ptr<SharedClause> shared) : shared_(std::move(shared)) {}

  DocId advance() override { return shared_->moved(inner().advance()); }
  DocId seek(DocId target) override {
    const DocId d = shared_->at();
    // Example: copies A and B; A seeks 10 and the scorer lands on 12; B then seeks 12, which is
    // not past 12, so 12 is returned with no call into the scorer.
    return target <= d ? d : shared_->moved(inner().seek(target));
  }
  std::pair<bool, DocId> seek_exact(DocId target) override {
    // A target at or past TERMINATED is answered as it stands, without touching the shared scorer;
    // otherwise the flag is true when the seek landed on a doc other than the target.
    if (target >= TERMINATED) return {true, target};
    const DocId d = seek(target);
    return {d != target, d};
  }
  DocId doc() const override { return shared_->at(); }
  std::uint32_t size_hint() const override { return shared_->scorer->size_hint(); }
  std::uint64_t cost() const override { return shared_->scorer->cost(); }
  const IoError* error() const override { return shared_->scorer->error(); }
  Score score() override {
    const DocId d = shared_->at();
    // The score is computed once per doc: the first copy to ask stores it under scored_doc, and
    // the others return the stored float, so each copy gives the same value and the intersection
    // sums them as it would separate scorers.
    if (shared_->scored_doc != d) {
      shared_->score = inner().score();
      shared_->scored_doc = d;
    }
    return shared_->score;
  }
  Score doc_score_bound() override {
    // Once the exact score at this doc is known, it serves as the bound in place of the inner
    // estimate.
    return shared_->scored_doc == shared_->at() ? shared_->score : inner().doc_score_bound();
  }
  Score max_score() const override { return shared_->scorer->max_score(); }

  bool has_approximation() const override { return shared_->scorer->has_approximation(); }
  DocId approximate_advance() override { return shared_->moved(inner().approximate_advance()); }
  DocId approximate_seek(DocId target) override {
    const DocId d = shared_->at();
    return target <= d ? d : shared_->moved(inner().approximate_seek(target));
  }
  void walk_by_approximation() override {
    if (shared_->placed) return;  // a copy before this one told it already
    inner().walk_by_approximation();
    // Reading the doc marks the clause placed, so later copies skip the call above.
    shared_->at();
  }
  bool confirm() override {
    const DocId d = shared_->at();
    // Confirmation, like the score, is asked of the scorer once per doc, and later copies reuse
    // the stored answer.
    if (shared_->confirmed_doc != d) {
      shared_->confirmed = inner().confirm();
      shared_->confirmed_doc = d;
      // Damage moves the scorer to its end.
      shared_->moved(shared_->scorer->doc());
    }
    return shared_->confirmed;
  }

 private:
  Scorer& inner() { return *shared_->scorer; }
  std::shared_ptr<SharedClause> shared_;
};

// Only an unwrapped AllScorer or EmptyScorer counts; such a clause is left unshared so that
// remove_constant_scorers in combined_scorer still sees it by its type.
bool is_constant(const Scorer& scorer) {
  return dynamic_cast<const AllScorer*>(&scorer) != nullptr || dynamic_cast<const EmptyScorer*>(&scorer) != nullptr;
}

// Scorers that bound their scores can be pruned together by block-WAND;
// the union and block-WAND add a document's scores in the same order, so
// either walk gives the same floats.
bool prunable(const Scorer& scorer) { return std::isfinite(scorer.max_score()); }

// The Should (or required) union of a non-empty group.
Combined union_of(std::vector<std::unique_ptr<Scorer>> scorers, ScoreCombiner combiner, std::uint32_t num_docs) {
  // combined_scorer never passes an empty group, because its effective check rules that out first.
  if (scorers.empty()) orvel::base::panic("assertion failed: !scorers.is_empty()");
  if (scorers.size() == 1) return one(std::move(scorers.front()));
  bool all_prunable = true;
  for (const auto& s : scorers) all_prunable = all_prunable && prunable(*s);
  // A group whose members all have finite max_score stays a list for block_wand; any infinite
  // bound forces one union built here.
  if (all_prunable) return Combined{std::move(scorers), nullptr};
  return one(make_union(std::move(scorers), combiner, num_docs));
}

// A kept list becomes the union it stands for only here, once a single scorer is needed.
std::unique_ptr<Scorer> boxed(Combined combined, ScoreCombiner combiner, std::uint32_t num_docs) {
  if (combined.scorer) return std::move(combined.scorer);
  return make_union(std::move(combined.disjunction), combiner, num_docs);
}

}  // namespace

EngineResult<Combined> BooleanWeight::combined_scorer(const SegmentReader& segment, Score boost,
                                                      ScoreCombiner combiner) const {
  const std::uint32_t num_docs = segment.num_docs();
  std::vector<std::unique_ptr<Scorer>> must, should, must_not;
  // The copies of each repeated Must clause, and the scorer they share.
  std::vector<std::size_t> copies(same_as_.size(), 0);
  // Example: same_as [0, 1, 0] gives copies [2, 1, 0], so only clause 0 gets a SharedClause; with
  // no repeats, copies is empty.
  for (const std::size_t first : same_as_) ++copies[first];
  std::vector<std::shared_ptr<SharedClause>> shared(same_as_.size());
  for (std::size_t i = 0; i < weights_.size(); ++i) {
    const Occur occur = weights_[i].first;
    const std::size_t first = first_of(i);
    // A repeat's own weight is null, so it can only reuse the first copy's SharedClause; a null
    // one means the first scorer was constant and went into must unshared.
    if (first != i) {
      // A constant clause (all or nothing) decides as well once.
      if (shared[first]) must.push_back(std::make_unique<SharedClauseCopy>(shared[first]));
      continue;
    }
    auto s = weights_[i].second->scorer(segment, boost);
    if (!s) return std::unexpected(s.error());
    // The first copy of a repeated, non-constant Must clause becomes a SharedClause and enters
    // must as a copy too, so every copy, the first included, goes through the same cache.
    if (!copies.empty() && copies[i] > 1 && !is_constant(**s)) {
      shared[i] = std::make_shared<SharedClause>(std::move(*s));
      must.push_back(std::make_unique<SharedClauseCopy>(shared[i]));
      continue;
    }
    (occur == Occur::Must ? must : occur == Occur::Should ? should : must_not).push_back(std::move(*s));
  }
  auto empty = [] { return one(std::make_unique<EmptyScorer>()); };

  std::uint64_t all_must = 0, empty_must = 0;
  remove_constant_scorers(must, all_must, empty_must);
  // A single Must clause that matches nothing leaves the query with nothing to match.
  if (empty_must > 0) return empty();
  std::uint64_t all_should = 0, empty_should = 0;
  remove_constant_scorers(should, all_should, empty_should);
  std::uint64_t all_must_not = 0, empty_must_not = 0;
  remove_constant_scorers(must_not, all_must_not, empty_must_not);
  // A MustNot clause that matches every document excludes them all.
  if (all_must_not > 0) return empty();

  // Should clauses that match everything already count toward the minimum, so only the rest must
  // come from real scorers, and the subtraction stops at zero. Example: a minimum of 3 with one
  // all-documents Should leaves 2.
  const std::uint64_t effective =
      minimum_number_should_match_ > all_should ? minimum_number_should_match_ - all_should : 0;
  // More required matches than Should scorers left cannot be met. With effective 1 and no Should
  // scorers, this also keeps union_of from getting an empty group.
  if (effective > should.size()) return empty();

  enum class ShouldPart { Ignored, Optional, Required };
  ShouldPart part = ShouldPart::Ignored;
  Combined should_scorer;
  // Ignored means there is no Should part, Optional means it only adds scores, and Required means
  // a doc must also match it.
  if (effective == 0 && should.empty()) {
    part = ShouldPart::Ignored;
  } else if (effective <= 1) {
    part = effective == 0 ? ShouldPart::Optional : ShouldPart::Required;
    should_scorer = union_of(std::move(should), combiner, num_docs);
  } else if (effective == should.size()) {
    for (auto& s : should) must.push_back(std::move(s));
    part = ShouldPart::Ignored;
  } else {
    part = ShouldPart::Required;
    // Otherwise a doc needs effective of the Should scorers, for example 2 of 3.
    should_scorer = one(build_min_match_union(std::move(should), combiner, effective));
  }

  std::unique_ptr<Scorer> must_scorer;
  if (!must.empty()) {
    must_scorer = intersect_scorers(std::move(must), num_docs);
  } else if (all_must > 0 || (part == ShouldPart::Ignored && all_should > 0)) {
    must_scorer = std::make_unique<AllScorer>(segment.max_doc());
  }

  Combined result;
  switch (part) {
    case ShouldPart::Ignored:
      result = one(must_scorer ? std::move(must_scorer) : std::make_unique<EmptyScorer>());
      break;
    case ShouldPart::Required:
      if (must_scorer) {
        std::vector<std::unique_ptr<Scorer>> both;
        both.push_back(std::move(must_scorer));
        both.push_back(boxed(std::move(should_scorer), combiner, num_docs));
        // Both the Must part and the Should union have to hold, so they are intersected as two
        // children.
        result = one(intersect_scorers(std::move(both), num_docs));
      } else {
        result = std::move(should_scorer);
      }
      break;
    case ShouldPart::Optional:
      // Without scoring, the optional part cannot change which docs match, so the Must scorer
      // alone is used.
      if (must_scorer) {
        result = one(scoring_enabled_ ? std::make_unique<RequiredOptionalScorer>(
                                             std::move(must_scorer), boxed(std::move(should_scorer), combiner, num_docs),
                                             combiner)
                                       : std::move(must_scorer));
      } else if (all_should == 0) {
        // With no Must part, the optional union is itself the match set, and it may stay a list
        // for block_wand.
        result = std::move(should_scorer);
      } else if (scoring_enabled_) {
        std::vector<std::unique_ptr<Scorer>> with_all;
        with_all.push_back(boxed(std::move(should_scorer), combiner, num_docs));
        with_all.push_back(std::make_unique<AllScorer>(segment.max_doc()));
        // An all-documents Should clause makes every doc match; the union with an AllScorer keeps
        // that, while docs in the other Should scorers still get their scores.
        result = one(std::make_unique<BufferedUnion>(std::move(with_all), combiner, num_docs));
      } else {
        result = one(std::make_unique<AllScorer>(segment.max_doc()));
      }
      break;
  }

  if (!must_not.empty()) {
    // Exclusion needs one scorer, so a kept list is unioned first; a result with MustNot clauses
    // therefore never reaches block_wand.
    result = one(std::make_unique<ExcludeScorer>(boxed(std::move(result), combiner, num_docs), std::move(must_not)));
  }
  return result;
}

EngineResult<std::unique_ptr<Scorer>> BooleanWeight::scorer(const SegmentReader& segment, Score boost) const {
  if (weights_.empty()) return std::make_unique<EmptyScorer>();
  if (weights_.size() == 1) {
    if (weights_[0].first == Occur::MustNot) return std::make_unique<EmptyScorer>();
    // A lone clause is returned as its own scorer, unwrapped. It can never be a repeat, since
    // sharing needs two Must clauses.
    return weights_[0].second->scorer(segment, boost);
  }
  // With scoring off, every combination uses Constant scores.
  const ScoreCombiner combiner = scoring_enabled_ ? combiner_ : ScoreCombiner::Constant;
  auto combined = combined_scorer(segment, boost, combiner);
  if (!combined) return std::unexpected(combined.error());
  return boxed(std::move(*combined), combiner, segment.num_docs());
}

EngineResult<ScoreExplanation> BooleanWeight::explain(const SegmentReader& segment, DocId doc) const {
  auto s = scorer(segment, 1.0F);
  if (!s) return std::unexpected(s.error());
  // When the doc does not match, a read error on the scorer is reported before the plain no-match.
  if ((*s)->seek(doc) != doc) {
    if (auto ok = check_cursor(**s); !ok) return std::unexpected(ok.error());
    return std::unexpected(does_not_match(doc));
  }
  if (!scoring_enabled_) return ScoreExplanation("BooleanQuery with no scoring", 1.0F);
  ScoreExplanation out("BooleanClause. sum of ...", (*s)->score());
  // Details come from each Must and Should clause's own explain. A repeat uses the first copy's
  // weight through first_of, so it appears once per copy, just as it is summed into the score.
  for (std::size_t i = 0; i < weights_.size(); ++i) {
    if (weights_[i].first == Occur::MustNot) continue;
    // A clause that does not hold the document is simply not part of it.
    if (auto child = weights_[first_of(i)].second->explain(segment, doc)) out.add_detail(std::move(*child));
  }
  return out;
}

EngineResult<std::uint32_t> BooleanWeight::count(const SegmentReader& segment) const {
  auto s = scorer(segment, 1.0F);
  if (!s) return std::unexpected(s.error());
  return count_matches(**s, segment.alive_bitset());
}

EngineResult<void> BooleanWeight::for_each(const SegmentReader& segment, const DocScoreCallback& callback) const {
  // Uses combiner_ as it stands, unlike scorer, which switches to Constant when scoring is off.
  auto combined = combined_scorer(segment, 1.0F, combiner_);
  if (!combined) return std::unexpected(combined.error());
  auto s = boxed(std::move(*combined), combiner_, segment.num_docs());
  return for_each_scored(*s, callback);
}

EngineResult<void> BooleanWeight::for_each_no_score(const SegmentReader& segment,
                                                    const DocBufferCallback& callback) const {
  // No scores are needed, so the clauses combine with Constant scores.
  auto combined = combined_scorer(segment, 1.0F, ScoreCombiner::Constant);
  if (!combined) return std::unexpected(combined.error());
  auto s = boxed(std::move(*combined), ScoreCombiner::Constant, segment.num_docs());
  return for_each_buffered(*s, callback);
}

EngineResult<void> BooleanWeight::for_each_pruning(Score threshold, const SegmentReader& segment,
                                                   const PruningCallback& callback) const {
  auto combined = combined_scorer(segment, 1.0F, combiner_);
  if (!combined) return std::unexpected(combined.error());
  // Only a summed disjunction kept as a list goes to block_wand; any other shape or combiner is
  // boxed and each match is scored.
  if (!combined->scorer && combiner_ == ScoreCombiner::Sum) {
    return block_wand(std::move(combined->disjunction), threshold, callback);
  }
  auto s = boxed(std::move(*combined), combiner_, segment.num_docs());
  return for_each_above_threshold(threshold, *s, callback);
}

Score RequiredOptionalScorer::score() {
  // The score is cached until a move resets it, so repeated calls at one doc do not seek the
  // optional scorer again.
  if (cached_) return *cached_;
  const DocId doc = required_->doc();
  Score total = required_->score();
  // The optional scorer is seeked only when it stands at or before the doc, since a cursor past
  // the doc cannot come back and being past means it does not hold it.
  const bool optional_on = optional_->doc() <= doc && optional_->seek(doc) == doc;
  // Constant mode gives 1 whatever the parts score.
  if (combiner_ == ScoreCombiner::Constant) {
    total = 1.0F;
  } else if (optional_on) {
    total += optional_->score();
  }
  cached_ = total;
  return total;
}

Score RequiredOptionalScorer::max_score() const {
  if (combiner_ == ScoreCombiner::Constant) return 1.0F;
  // The bound adds both parts' bounds, since the optional part may or may not contribute at a doc.
  return required_->max_score() + optional_->max_score();
}

const IoError* RequiredOptionalScorer::error() const {
  // An error on the required side is reported first.
  if (const IoError* e = required_->error()) return e;
  return optional_->error();
}

}  // namespace sorvik
