// The query layer's scorers over one segment of the synthetic corpus,
// each beside its baseline on the same postings in the same run:
//
//   Intersection   two frequent terms' scorers intersected, every common
//                  document visited; x_merge = time / a plain merge of the
//                  two postings read into sorted vectors beforehand
//   Union          three terms' scorers in the windowed union, scores
//                  added; x_merge = time / a plain three-way merge of the
//                  same sorted vectors (no scores)
//   BlockWandTop10 the top 10 of a disjunction of a frequent, a middling and
//                  a rarer word by block-WAND;
//                  x_exhaustive = time / scoring every match of the same
//                  weight and keeping the best 10
//   PhraseCount    an exact phrase of the two most frequent words, every
//                  match counted; x_conjunction = time / counting the
//                  conjunction of the same two terms (no positions)
//   PhraseClauses  the service's shape: two required clauses, each a word
//                  or a phrase of two frequent words, top 10 and the count
//                  of every match; x_conjunction = time / the same with
//                  each phrase a plain conjunction of its terms
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <vector>

#include "bench/corpus.h"
#include "search/src/collector/top_docs.h"
#include "search/src/query/boolean_query.h"
#include "search/src/query/intersection.h"
#include "search/src/query/phrase_query.h"
#include "search/src/query/term_query.h"
#include "search/src/query/union_scorers.h"
#include "search/src/reader/index_reader.h"
#include "search/tests/segment_fixture.h"

namespace {

using namespace sorvik;

constexpr std::size_t kDocs = 200000;

struct Setup {
  sorvik::testing::TempDir tmp{"bench-query"};  // declared first: removed once the index has closed its files
  std::optional<Index> index;
  std::optional<IndexReader> reader;
  std::shared_ptr<const Searcher> searcher;
  std::vector<std::string> frequent;  // the 64 most frequent words, most frequent first
};

Setup& setup() {
  // Destroyed at exit, which removes the folder; in place before the index
  // is built, so that a set-up step that ends the run still has it removed.
  static Setup s;
  static const bool built = [] {
    auto corpus = orvel::bench::Corpus::load();
    if (!corpus) {
      std::fprintf(stderr, "%s\n", corpus.error().c_str());
      std::exit(1);
    }
    orvel::bench::Rng rng(7);
    std::vector<std::string> docs;
    std::map<std::string, std::size_t> counts;
    docs.reserve(kDocs);
    for (std::size_t d = 0; d < kDocs; ++d) {
      std::string body;
      for (int w = 0; w < 12; ++w) {
        const std::string& word = corpus->word(rng);
        ++counts[word];
        body += (body.empty() ? "" : " ") + word;
      }
      docs.push_back(std::move(body));
    }
    s.index.emplace(sorvik::testing::create_body_and_count_index(s.tmp));
    auto segment = sorvik::testing::write_segment(*s.index, docs);
    if (!segment) {
      std::fprintf(stderr, "%s\n", segment.error().c_str());
      std::exit(1);
    }
    if (!sorvik::testing::commit(*s.index, {segment->meta()})) std::exit(1);
    auto builder = s.index->reader_builder();
    builder.reload_policy = ReloadPolicy::Manual;
    auto reader = builder.build();
    if (!reader) std::exit(1);
    s.reader.emplace(std::move(*reader));
    s.searcher = s.reader->searcher();
    std::vector<std::pair<std::size_t, std::string>> by_count;
    for (auto& [w, n] : counts) by_count.emplace_back(n, w);
    std::sort(by_count.rbegin(), by_count.rend());
    for (std::size_t i = 0; i < 64 && i < by_count.size(); ++i) s.frequent.push_back(by_count[i].second);
    return true;
  }();
  (void)built;
  return s;
}

const Searcher& searcher() { return *setup().searcher; }
const SegmentReader& segment() { return searcher().segment_reader(0); }

std::unique_ptr<Scorer> term_scorer(const std::string& word) {
  TermQuery q(Term::for_str(sorvik::testing::kBody, word), RecordOption::WithFreqs);
  auto w = q.weight(ScoringMode::enabled(searcher()));
  return std::move(*(*w)->scorer(segment(), 1.0F));
}

std::vector<DocId> docs_of(const std::string& word) {
  auto s = term_scorer(word);
  std::vector<DocId> out;
  for (DocId d = s->doc(); d != TERMINATED; d = s->advance()) out.push_back(d);
  return out;
}

// Nanoseconds per call of f, over enough calls to be steady.
double time_per_call(const std::function<void()>& f) {
  int calls = 0;
  const auto start = std::chrono::steady_clock::now();
  auto now = start;
  do {
    f();
    ++calls;
    now = std::chrono::steady_clock::now();
  } while (now - start < std::chrono::milliseconds(300));
  return std::chrono::duration<double, std::nano>(now - start).count() / calls;
}

double seconds_per_iteration(const benchmark::State& state, std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
         static_cast<double>(state.iterations());
}

void BM_Intersection(benchmark::State& state) {
  const auto& words = setup().frequent;
  const auto a = docs_of(words[0]), b = docs_of(words[1]);
  std::size_t found = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::vector<std::unique_ptr<Scorer>> two;
    two.push_back(term_scorer(words[0]));
    two.push_back(term_scorer(words[1]));
    auto s = intersect_scorers(std::move(two), segment().num_docs());
    found = 0;
    for (DocId d = s->doc(); d != TERMINATED; d = s->advance()) ++found;
    benchmark::DoNotOptimize(found);
  }
  const double ours = seconds_per_iteration(state, start);
  const double merge = time_per_call([&] {
    std::size_t n = 0;
    for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
      if (a[i] < b[j]) {
        ++i;
      } else if (b[j] < a[i]) {
        ++j;
      } else {
        ++n, ++i, ++j;
      }
    }
    benchmark::DoNotOptimize(n);
  });
  state.counters["docs"] = static_cast<double>(found);
  state.counters["x_merge"] = ours / merge;
}

void BM_Union(benchmark::State& state) {
  const auto& words = setup().frequent;
  std::vector<std::vector<DocId>> lists = {docs_of(words[2]), docs_of(words[3]), docs_of(words[4])};
  std::size_t found = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::vector<std::unique_ptr<Scorer>> three;
    for (int i = 2; i < 5; ++i) three.push_back(term_scorer(words[static_cast<std::size_t>(i)]));
    BufferedUnion u(std::move(three), ScoreCombiner::Sum, segment().num_docs());
    found = 0;
    Score total = 0;
    for (DocId d = u.doc(); d != TERMINATED; d = u.advance()) {
      ++found;
      total += u.score();
    }
    benchmark::DoNotOptimize(total);
  }
  const double ours = seconds_per_iteration(state, start);
  const double merge = time_per_call([&] {
    std::vector<std::size_t> at(lists.size(), 0);
    std::size_t n = 0;
    while (true) {
      DocId next = TERMINATED;
      for (std::size_t k = 0; k < lists.size(); ++k) {
        if (at[k] < lists[k].size()) next = std::min(next, lists[k][at[k]]);
      }
      if (next == TERMINATED) break;
      ++n;
      for (std::size_t k = 0; k < lists.size(); ++k) {
        if (at[k] < lists[k].size() && lists[k][at[k]] == next) ++at[k];
      }
    }
    benchmark::DoNotOptimize(n);
  });
  state.counters["docs"] = static_cast<double>(found);
  state.counters["x_merge"] = ours / merge;
}

std::unique_ptr<Weight> disjunction_weight() {
  const auto& words = setup().frequent;
  std::vector<BooleanClause> clauses;
  // A frequent word, a middling one and a rarer one: the rarer word's
  // high weight is what lets whole blocks of the others be passed over.
  for (const std::size_t i : {std::size_t{0}, std::size_t{8}, std::size_t{63}}) {
    clauses.emplace_back(Occur::Should, std::make_unique<TermQuery>(Term::for_str(sorvik::testing::kBody, words[i]),
                                                                    RecordOption::WithFreqs));
  }
  BooleanQuery q(std::move(clauses));
  return std::move(*q.weight(ScoringMode::enabled(searcher())));
}

// The best 10 by score (ties to the earlier document); answers the bar.
struct Top10 {
  std::priority_queue<std::pair<Score, DocId>, std::vector<std::pair<Score, DocId>>, std::greater<>> heap;
  Score offer(DocId d, Score s) {
    heap.emplace(s, d);
    if (heap.size() > 10) heap.pop();
    return heap.size() == 10 ? heap.top().first : -std::numeric_limits<Score>::infinity();
  }
};

void BM_BlockWandTop10(benchmark::State& state) {
  const auto weight = disjunction_weight();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    Top10 top;
    auto ok = weight->for_each_pruning(-std::numeric_limits<Score>::infinity(), segment(),
                                       [&](DocId d, Score s) { return top.offer(d, s); });
    benchmark::DoNotOptimize(ok);
  }
  const double ours = seconds_per_iteration(state, start);
  const double exhaustive = time_per_call([&] {
    Top10 top;
    auto ok = weight->for_each(segment(), [&](DocId d, Score s) { top.offer(d, s); });
    benchmark::DoNotOptimize(ok);
  });
  state.counters["x_exhaustive"] = ours / exhaustive;
}

Term body_term(const std::string& word) { return Term::for_str(sorvik::testing::kBody, word); }

std::unique_ptr<Query> term_query(const std::string& word) {
  return std::make_unique<TermQuery>(body_term(word), RecordOption::WithFreqs);
}

// "a b" as a phrase, or as both terms required.
std::unique_ptr<Query> pair_query(const std::string& a, const std::string& b, bool phrase) {
  if (phrase) return std::make_unique<PhraseQuery>(PhraseQuery::new_phrase({body_term(a), body_term(b)}));
  std::vector<BooleanClause> both;
  both.emplace_back(Occur::Must, term_query(a));
  both.emplace_back(Occur::Must, term_query(b));
  return std::make_unique<BooleanQuery>(std::move(both));
}

void BM_PhraseCount(benchmark::State& state) {
  const auto& words = setup().frequent;
  const auto count = [&](bool phrase) {
    auto w = pair_query(words[0], words[1], phrase)->weight(ScoringMode::enabled(searcher()));
    return *(*w)->count(segment());
  };
  std::uint32_t found = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    found = count(true);
    benchmark::DoNotOptimize(found);
  }
  const double ours = seconds_per_iteration(state, start);
  const double conjunction = time_per_call([&] { benchmark::DoNotOptimize(count(false)); });
  state.counters["docs"] = static_cast<double>(found);
  state.counters["x_conjunction"] = ours / conjunction;
}

// Two required clauses, each "word OR a b", as the service asks for a
// two-word search over its word and character fields.
std::unique_ptr<Query> clauses_query(bool phrase) {
  const auto& words = setup().frequent;
  std::vector<BooleanClause> must;
  for (const std::size_t i : {std::size_t{0}, std::size_t{2}}) {
    std::vector<BooleanClause> either;
    either.emplace_back(Occur::Should, term_query(words[20 + i]));
    either.emplace_back(Occur::Should, pair_query(words[i], words[i + 1], phrase));
    must.emplace_back(Occur::Must, std::make_unique<BooleanQuery>(std::move(either)));
  }
  return std::make_unique<BooleanQuery>(std::move(must));
}

void BM_PhraseClauses(benchmark::State& state) {
  const auto phrases = clauses_query(true);
  const auto conjunctions = clauses_query(false);
  std::uint64_t found = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto page = TopDocs(10).search_counted(searcher(), *phrases);
    found = page->count;
    benchmark::DoNotOptimize(page->hits.data());
  }
  const double ours = seconds_per_iteration(state, start);
  const double conjunction = time_per_call([&] {
    auto page = TopDocs(10).search_counted(searcher(), *conjunctions);
    benchmark::DoNotOptimize(page->hits.data());
  });
  state.counters["docs"] = static_cast<double>(found);
  state.counters["x_conjunction"] = ours / conjunction;
}

BENCHMARK(BM_Intersection)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Union)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlockWandTop10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PhraseCount)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PhraseClauses)->Unit(benchmark::kMicrosecond);

}  // namespace
