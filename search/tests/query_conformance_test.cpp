// Every scorer of the query layer through the cursor conformance table:
// the combinators over fixed lists, and the phrase, phrase-prefix and
// boolean scorers over a written segment.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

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

const std::vector<DocId> kA = {0, 3, 4, 9, 70, 71, 5000, 9000};
const std::vector<DocId> kB = {3, 9, 10, 71, 4200, 9000, 12000};
const std::vector<DocId> kC = {1, 3, 9, 71, 72, 9000};

std::vector<Score> scores_for(const std::vector<DocId>& docs, Score base) {
  std::vector<Score> out;
  for (std::size_t i = 0; i < docs.size(); ++i) out.push_back(base + static_cast<Score>(i % 5) * 0.25F);
  return out;
}

std::unique_ptr<Scorer> list(const std::vector<DocId>& docs, Score base = 1.0F) {
  return std::make_unique<ListScorer>(docs, scores_for(docs, base));
}

std::vector<std::unique_ptr<Scorer>> abc() {
  std::vector<std::unique_ptr<Scorer>> out;
  out.push_back(list(kA, 1.0F));
  out.push_back(list(kB, 0.5F));
  out.push_back(list(kC, 2.0F));
  return out;
}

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
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

TEST(QueryConformance, combinators_over_lists) {
  for (const ScoreCombiner c : {ScoreCombiner::Sum, ScoreCombiner::Constant}) {
    SCOPED_TRACE(c == ScoreCombiner::Sum ? "sum" : "constant");
    expect_scorer_conformance([&] { return std::make_unique<BufferedUnion>(abc(), c, 13000); },
                              all_of({&kA, &kB, &kC}, 1), kEstimate);
    expect_scorer_conformance([&] { return std::make_unique<MinMatchUnion>(abc(), c, 2); }, all_of({&kA, &kB, &kC}, 2),
                              kEstimate);
  }
  expect_scorer_conformance([] { return intersect_scorers(abc(), 13000); }, all_of({&kA, &kB, &kC}, 3), kEstimate);
  expect_scorer_conformance(
      [] {
        std::vector<std::unique_ptr<Scorer>> excluded;
        excluded.push_back(list(kB));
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
  expect_scorer_conformance([] { return std::make_unique<BufferedUnion>(abc(), ScoreCombiner::Sum, 0); },
                            all_of({&kA, &kB, &kC}, 1), kEstimate);
}

TEST(QueryConformance, phrase_prefix_and_boolean_scorers_over_a_segment) {
  std::vector<std::string> docs;
  for (int i = 0; i < 300; ++i) {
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
      return std::move(*scorer);
    };
  };
  expect_scorer_conformance(scorer_of(PhraseQuery::new_phrase({word("a"), word("b")})), docs_where(0), kEstimate);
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
  expect_scorer_conformance(scorer_of(PhrasePrefixQuery({{0, word("a")}, {1, word("ab")}})), not_first, kEstimate);
  std::vector<BooleanClause> clauses;
  clauses.emplace_back(Occur::Should, std::make_unique<TermQuery>(word("c"), RecordOption::WithFreqs));
  clauses.emplace_back(Occur::Should, std::make_unique<TermQuery>(word("abd"), RecordOption::WithFreqs));
  clauses.emplace_back(Occur::MustNot, std::make_unique<PhraseQuery>(PhraseQuery::new_phrase({word("a"), word("b")})));
  expect_scorer_conformance(scorer_of(BooleanQuery(std::move(clauses))), docs_where(2), kEstimate);
}

}  // namespace
}  // namespace sorvik::testing
