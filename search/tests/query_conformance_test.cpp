// Every scorer of the query layer through the cursor conformance table:
// the combinators over fixed lists, and the phrase, phrase-prefix and
// boolean scorers over a written segment.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "search/src/query/boolean_query.h"
#include "search/src/query/const_scorer.h"
#include "search/src/query/exclude_scorer.h"
#include "search/src/query/intersection.h"
#include "search/src/query/phrase_prefix_query.h"
#include "search/src/query/phrase_query.h"
#include "search/src/query/term_query.h"
#include "search/src/query/union_scorers.h"
#include "search/src/reader/searcher.h"
#include "search/tests/cursor_conformance.h"
#include "search/tests/query_corpus.h"

namespace sorvik::testing {
namespace {

// The composites' size hints are estimates, not bounds.
constexpr bool kEstimate = false;

// Three sorted lists that share exactly 3, 9, 71 and 9000, so any two of them and all three meet
// on the same four documents.
const std::vector<DocId> kA = {0, 3, 4, 9, 70, 71, 5000, 9000};
const std::vector<DocId> kB = {3, 9, 10, 71, 4200, 9000, 12000};
const std::vector<DocId> kC = {1, 3, 9, 71, 72, 9000};

// Scores cycle through five steps of 0.25 above the base: with base 1.0 the document at index 6 of
// kA, 5000, scores 1.0 + (6 % 5) * 0.25 = 1.25.
std::vector<Score> scores_for(const std::vector<DocId>& docs, Score base) {
  std::vector<Score> out;
  for (std::size_t i = 0; i < docs.size(); ++i) out.push_back(base + static_cast<Score>(i % 5) * 0.25F);
  return out;
}

// A fixed-list scorer whose scores come from scores_for, so each list's floats are reproducible
// between the two sides of a comparison.
std::unique_ptr<Scorer> list(const std::vector<DocId>& docs, Score base = 1.0F) {
  return std::make_unique<ListScorer>(docs, scores_for(docs, base));
}

// Built fresh on each call because the scorers are moved into the combinator under test and each
// conformance run needs its own.
std::vector<std::unique_ptr<Scorer>> abc() {
  std::vector<std::unique_ptr<Scorer>> out;
  out.push_back(list(kA, 1.0F));
  out.push_back(list(kB, 0.5F));
  out.push_back(list(kC, 2.0F));
  return out;
}

// Counts in how many lists each document occurs; std::map keeps the keys ascending, so the result
// is sorted as a scorer returns it. With all three lists and at_least 3 it gives 3, 9, 71, 9000.
std::vector<DocId> all_of(std::initializer_list<const std::vector<DocId>*> lists, std::size_t at_least) {
  std::map<DocId, std::size_t> seen;
  for (const auto* l : lists) {
    for (const DocId d : *l) ++seen[d];
  }
  std::vector<DocId> out;
  for (const auto& [d, n] : seen) {
    if (n >= at_least) out.push_back(d);
  }
  return out;
}

std::vector<DocId> minus(const std::vector<DocId>& a, const std::vector<DocId>& b) {
  std::vector<DocId> out;
  // std::set_difference needs both inputs sorted, which every list here is; kA minus kB gives 0,
  // 4, 70, 5000.
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

TEST(QueryConformance, combinators_over_lists) {
  for (const ScoreCombiner c : {ScoreCombiner::Sum, ScoreCombiner::Constant}) {
    SCOPED_TRACE(c == ScoreCombiner::Sum ? "sum" : "constant");
    // 13000 lies above the largest listed document, 12000.
    expect_scorer_conformance([&] { return std::make_unique<BufferedUnion>(abc(), c, 13000); },
                              all_of({&kA, &kB, &kC}, 1), kEstimate);
    // Documents in at least two of the three lists, which here is the same four-document set as
    // the intersection.
    expect_scorer_conformance([&] { return std::make_unique<MinMatchUnion>(abc(), c, 2); }, all_of({&kA, &kB, &kC}, 2),
                              kEstimate);
  }
  expect_scorer_conformance([] { return intersect_scorers(abc(), 13000); }, all_of({&kA, &kB, &kC}, 3), kEstimate);
  expect_scorer_conformance(
      [] {
        std::vector<std::unique_ptr<Scorer>> excluded;
        excluded.push_back(list(kB));
        // kC shares none of 0, 4, 70 and 5000, so excluding kB as well leaves the same four
        // documents.
        return std::make_unique<ExcludeScorer>(list(kA), std::move(excluded));
      },
      minus(kA, kB));
  expect_scorer_conformance(
      [] {
        std::vector<std::unique_ptr<Scorer>> excluded;
        excluded.push_back(list(kB));
        excluded.push_back(list(kC));
        return std::make_unique<ExcludeScorer>(list(kA), std::move(excluded));
      },
      minus(minus(kA, kB), kC));
  expect_scorer_conformance(
      [] { return std::make_unique<RequiredOptionalScorer>(list(kA), list(kB), ScoreCombiner::Sum); }, kA);
  expect_scorer_conformance([] { return std::make_unique<ConstScorer>(list(kC), 2.5F); }, kC);
  // The same union with a window argument of 0 must still return every document of the three
  // lists.
  expect_scorer_conformance([] { return std::make_unique<BufferedUnion>(abc(), ScoreCombiner::Sum, 0); },
                            all_of({&kA, &kB, &kC}, 1), kEstimate);
}

// Candidates that kB's documents are among, with some that do not match.
const std::vector<DocId> kBCandidates = {2, 3, 9, 10, 11, 70, 71, 4200, 8000, 9000, 12000, 12001};

std::unique_ptr<Scorer> two_phase_b(std::vector<DocId>* confirmed = nullptr) {
  // Candidates are kBCandidates, matches only those also in kB; when confirmed is given, each
  // candidate the scorer is asked to check is appended to it.
  return std::make_unique<TwoPhaseListScorer>(kBCandidates, kB, confirmed);
}

// A two-phase child between two plain lists, so the combinators must cope with approximate and
// exact children at once.
std::vector<std::unique_ptr<Scorer>> a_two_phase_b_c() {
  std::vector<std::unique_ptr<Scorer>> out;
  out.push_back(list(kA, 1.0F));
  out.push_back(two_phase_b());
  out.push_back(list(kC, 2.0F));
  return out;
}

// (document, score) of every match of a confirmed walk.
std::vector<std::pair<DocId, Score>> walk(Scorer& s) {
  std::vector<std::pair<DocId, Score>> out;
  // Walks from the current document until TERMINATED and records each score, so two scorers can be
  // compared float by float.
  for (DocId d = s.doc(); d != TERMINATED; d = s.advance()) out.emplace_back(d, s.score());
  return out;
}

TEST(QueryConformance, two_phase_combinators_over_lists) {
  expect_scorer_conformance([] { return two_phase_b(); }, kB);
  for (const ScoreCombiner c : {ScoreCombiner::Sum, ScoreCombiner::Constant}) {
    SCOPED_TRACE(c == ScoreCombiner::Sum ? "sum" : "constant");
    expect_scorer_conformance([&] { return make_union(a_two_phase_b_c(), c, 13000); }, all_of({&kA, &kB, &kC}, 1),
                              kEstimate);
    // The same documents and the very same floats as the windowed union,
    // which walks every child confirmed.
    auto confirming = make_union(a_two_phase_b_c(), c, 13000);
    // A two-phase child makes make_union choose ConfirmingUnion rather than a windowed one.
    ASSERT_NE(dynamic_cast<ConfirmingUnion*>(confirming.get()), nullptr);
    BufferedUnion windowed(a_two_phase_b_c(), c, 13000);
    EXPECT_EQ(walk(*confirming), walk(windowed));
  }
  expect_scorer_conformance([] { return intersect_scorers(a_two_phase_b_c(), 13000); }, all_of({&kA, &kB, &kC}, 3),
                            kEstimate);
  // A union with a two-phase child, inside an intersection.
  expect_scorer_conformance(
      [] {
        std::vector<std::unique_ptr<Scorer>> both;
        both.push_back(list(kA));
        both.push_back(make_union(a_two_phase_b_c(), ScoreCombiner::Sum, 13000));
        // kA is contained in the union of the three lists, so intersecting with it yields kA
        // itself.
        return intersect_scorers(std::move(both), 13000);
      },
      kA, kEstimate);
}

// Checks that an intersection confirms a two-phase child only on documents its other clauses
// already hold.
TEST(QueryConformance, conjunctions_confirm_only_candidates_every_clause_holds) {
  // kA holds 3, 9, 70, 71 and 9000 of the candidates: only those are
  // confirmed, the rest never looked at.
  const std::vector<DocId> expected_confirmed = {3, 9, 70, 71, 9000};
  {
    std::vector<DocId> confirmed;
    std::vector<std::unique_ptr<Scorer>> both;
    both.push_back(list(kA));
    both.push_back(two_phase_b(&confirmed));
    auto s = intersect_scorers(std::move(both), 13000);
    std::vector<DocId> found;
    for (DocId d = s->doc(); d != TERMINATED; d = s->advance()) found.push_back(d);
    EXPECT_EQ(found, all_of({&kA, &kB}, 2));
    // 70 is a candidate in kA but not in kB, so it is confirmed and rejected, while 2, 10 or 12000
    // are never checked since kA lacks them.
    EXPECT_EQ(confirmed, expected_confirmed);
  }
  {
    // The phrase inside a union with a word that never matches: the union
    // is walked by its candidates as well.
    std::vector<DocId> confirmed;
    std::vector<std::unique_ptr<Scorer>> either;
    either.push_back(list({12001}));
    either.push_back(two_phase_b(&confirmed));
    std::vector<std::unique_ptr<Scorer>> both;
    both.push_back(list(kA));
    both.push_back(make_union(std::move(either), ScoreCombiner::Sum, 13000));
    auto s = intersect_scorers(std::move(both), 13000);
    confirmed.clear();  // the union confirmed its first document alone
    std::vector<DocId> found;
    for (DocId d = s->doc(); d != TERMINATED; d = s->advance()) found.push_back(d);
    EXPECT_EQ(found, all_of({&kA, &kB}, 2));
    // The intersection may confirm no more documents than the five candidates kA holds.
    EXPECT_LE(confirmed.size(), expected_confirmed.size());
  }
}

TEST(QueryConformance, phrase_prefix_and_boolean_scorers_over_a_segment) {
  std::vector<std::string> docs;
  for (int i = 0; i < 300; ++i) {
    // Every third document is one of three texts, so documents 0, 3, 6, and so on all read "a b
    // c".
    docs.push_back(i % 3 == 0 ? "a b c" : i % 3 == 1 ? "b a abc" : "a abd b");
  }
  QueryCorpus corpus({docs});
  const Searcher& s = corpus.searcher();
  const SegmentReader& segment = s.segment_reader(0);
  const auto word = [](std::string_view w) { return Term::for_str(kBody, w); };
  auto docs_where = [](int mod) {
    std::vector<DocId> out;
    for (DocId d = 0; d < 300; ++d) {
      if (static_cast<int>(d % 3) == mod) out.push_back(d);
    }
    return out;
  };
  auto scorer_of = [&](const Query& q) {
    return [&s, &segment, query = std::shared_ptr<Query>(q.box_clone())] {
      auto w = query->weight(ScoringMode::enabled(s));
      auto scorer = (*w)->scorer(segment, 1.0F);
      // Each call builds a new weight and scorer from the cloned query, as the conformance table
      // creates scorers repeatedly.
      return std::move(*scorer);
    };
  };
  // Only "a b c" has "b" right after "a"; in "a abd b" they are two apart.
  expect_scorer_conformance(scorer_of(PhraseQuery::new_phrase({word("a"), word("b")})), docs_where(0), kEstimate);
  // With a slop of 2 the expected list holds all 300 documents, including "b a abc" where "b"
  // comes before "a".
  expect_scorer_conformance(scorer_of(PhraseQuery::with_positions_and_slop({{0, word("a")}, {1, word("b")}}, 2)),
                            [] {
                              std::vector<DocId> all(300);
                              for (DocId d = 0; d < 300; ++d) all[d] = d;
                              return all;
                            }(),
                            kEstimate);
  // "a" followed by "abc" or "abd": every document but "a b c".
  std::vector<DocId> not_first = docs_where(1);
  for (const DocId d : docs_where(2)) not_first.push_back(d);
  std::sort(not_first.begin(), not_first.end());
  // The last term is a prefix, so "abc" and "abd" match while the word "b" does not.
  expect_scorer_conformance(scorer_of(PhrasePrefixQuery({{0, word("a")}, {1, word("ab")}})), not_first, kEstimate);
  std::vector<BooleanClause> clauses;
  clauses.emplace_back(Occur::Should, std::make_unique<TermQuery>(word("c"), RecordOption::WithFreqs));
  clauses.emplace_back(Occur::Should, std::make_unique<TermQuery>(word("abd"), RecordOption::WithFreqs));
  clauses.emplace_back(Occur::MustNot, std::make_unique<PhraseQuery>(PhraseQuery::new_phrase({word("a"), word("b")})));
  // "c" matches the first kind, "abd" the third, and the excluded phrase "a b" removes the first
  // kind, leaving the third.
  expect_scorer_conformance(scorer_of(BooleanQuery(std::move(clauses))), docs_where(2), kEstimate);

  // Two required clauses of a word or a phrase, as the service searches:
  // walked in two phases, the same documents and floats as with windowed
  // unions over confirmed phrases.
  const auto term = [&](std::string_view w) { return std::make_unique<TermQuery>(word(w), RecordOption::WithFreqs); };
  const auto phrase = [&](std::string_view a, std::string_view b) {
    return std::make_unique<PhraseQuery>(PhraseQuery::new_phrase({word(a), word(b)}));
  };
  std::vector<std::unique_ptr<Query>> leaves;
  leaves.push_back(term("c"));
  leaves.push_back(phrase("b", "a"));
  leaves.push_back(term("abd"));
  leaves.push_back(phrase("a", "b"));
  std::vector<std::unique_ptr<Weight>> parts;
  for (const auto& q : leaves) parts.push_back(std::move(*q->weight(ScoringMode::enabled(s))));
  std::vector<std::unique_ptr<Scorer>> windowed;
  // Pairs term "c" with phrase "b a", and term "abd" with phrase "a b", into one windowed union
  // each.
  for (std::size_t i = 0; i < 4; i += 2) {
    std::vector<std::unique_ptr<Scorer>> either;
    either.push_back(std::move(*parts[i]->scorer(segment, 1.0F)));
    either.push_back(std::move(*parts[i + 1]->scorer(segment, 1.0F)));
    windowed.push_back(std::make_unique<BufferedUnion>(std::move(either), ScoreCombiner::Sum, 300));
  }
  // The reference side: windowed unions whose phrase children are walked confirmed, intersected.
  auto expected = intersect_scorers(std::move(windowed), 300);
  std::vector<BooleanClause> must;
  // The same two word-or-phrase pairs, built as queries so the boolean layer picks its own
  // scorers.
  for (const auto& [t, a, b] : {std::tuple{"c", "b", "a"}, std::tuple{"abd", "a", "b"}}) {
    std::vector<BooleanClause> either;
    either.emplace_back(Occur::Should, term(t));
    either.emplace_back(Occur::Should, phrase(a, b));
    must.emplace_back(Occur::Must, std::make_unique<BooleanQuery>(std::move(either)));
  }
  auto actual = scorer_of(BooleanQuery(std::move(must)))();
  // The phrases inside make the boolean scorer expose an approximation, so this side is walked in
  // two phases.
  EXPECT_TRUE(actual->has_approximation());
  const auto want = walk(*expected);
  // "c" or "b a" holds in the first two kinds, "abd" or "a b" in the first and third, so only the
  // 100 documents of the first kind remain.
  EXPECT_EQ(want.size(), 100U);
  EXPECT_EQ(walk(*actual), want);
}

// Documents where a phrase occurs several times, or where its words occur
// more often than it does: the document bound of a phrase (and of the
// word-or-phrase clauses built on it) stays at or above every score.
TEST(QueryConformance, document_bounds_hold_where_phrases_repeat) {
  const std::vector<std::string> kinds = {"a b a b a b", "a b", "a a b", "b a b a", "a b x a b", "a x a b b b"};
  std::vector<std::string> docs;
  // The 240 documents cycle through the six kinds, forty of each.
  for (int i = 0; i < 240; ++i) docs.push_back(kinds[static_cast<std::size_t>(i) % kinds.size()]);
  QueryCorpus corpus({docs});
  const Searcher& s = corpus.searcher();
  const SegmentReader& segment = s.segment_reader(0);
  const auto word = [](std::string_view w) { return Term::for_str(kBody, w); };
  auto scorer_of = [&](const Query& q) {
    return [&s, &segment, query = std::shared_ptr<Query>(q.box_clone())] {
      auto w = query->weight(ScoringMode::enabled(s));
      auto scorer = (*w)->scorer(segment, 1.0F);
      return std::move(*scorer);
    };
  };
  auto docs_of = [&](std::initializer_list<std::size_t> kind_list) {
    std::vector<DocId> out;
    for (DocId d = 0; d < 240; ++d) {
      if (std::find(kind_list.begin(), kind_list.end(), d % kinds.size()) != kind_list.end()) out.push_back(d);
    }
    return out;
  };
  const auto exact = PhraseQuery::new_phrase({word("a"), word("b")});
  // Every kind has "b" directly after some "a", so the exact phrase matches all documents, several
  // times in the first.
  expect_scorer_conformance(scorer_of(exact), docs_of({0, 1, 2, 3, 4, 5}), kEstimate);
  expect_scorer_conformance(scorer_of(PhraseQuery::with_positions_and_slop({{0, word("a")}, {1, word("b")}}, 1)),
                            docs_of({0, 1, 2, 3, 4, 5}), kEstimate);
  // Only "a b a b a b" and "b a b a" hold "b a b" in a row.
  expect_scorer_conformance(scorer_of(PhraseQuery::new_phrase({word("b"), word("a"), word("b")})), docs_of({0, 3}),
                            kEstimate);
  std::vector<BooleanClause> either;
  either.emplace_back(Occur::Should, std::make_unique<TermQuery>(word("x"), RecordOption::WithFreqs));
  either.emplace_back(Occur::Should, std::make_unique<PhraseQuery>(exact));
  // "x" adds nothing to the matches, since the two kinds containing it also hold the phrase.
  expect_scorer_conformance(scorer_of(BooleanQuery(std::move(either))), docs_of({0, 1, 2, 3, 4, 5}), kEstimate);
}

}  // namespace
}  // namespace sorvik::testing
