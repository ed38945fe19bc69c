// The boolean query and the constant query kinds over real segments with
// deletions: fixed cases from their contracts, and random query trees
// checked against a naive evaluator over the same document lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "search/src/query/boolean_query.h"
#include "search/src/query/constant_queries.h"
#include "search/src/query/phrase_query.h"
#include "search/src/query/term_query.h"
#include "search/src/reader/searcher.h"
#include "search/tests/query_corpus.h"
#include "search/tests/query_test_support.h"

namespace sorvik::testing {
namespace {

using Lists = ListQuery::Lists;

// Builds a ListQuery from one sorted document list per segment, keyed by that segment's uuid
// string, with every posting scored the same. Lists are taken in searcher order, so list i belongs
// to segment ordinal i.
std::unique_ptr<Query> list_query(const Searcher& searcher, std::vector<std::vector<DocId>> docs_per_segment,
                                  std::string name, Score score = 1.0F) {
  auto lists = std::make_shared<Lists>();
  for (std::size_t ord = 0; ord < docs_per_segment.size(); ++ord) {
    ListPostings p;
    p.docs = docs_per_segment[ord];
    p.scores.assign(p.docs.size(), score);
    (*lists)[searcher.segment_reader(ord).segment_id().uuid_string()] = std::move(p);
  }
  // The lists sit behind a shared_ptr, so a boxed clone reads the same postings.
  return std::make_unique<ListQuery>(std::move(lists), std::move(name));
}

std::unique_ptr<Query> boolean(std::vector<BooleanClause> clauses, std::uint64_t minimum = 0) {
  return std::make_unique<BooleanQuery>(std::move(clauses), minimum);
}

// Moves each (occur, query) pair into a clause, in argument order, through a fold over the comma
// operator.
template <typename... Q>
std::vector<BooleanClause> clauses(std::pair<Occur, std::unique_ptr<Q>>... c) {
  std::vector<BooleanClause> out;
  (out.emplace_back(c.first, std::move(c.second)), ...);
  return out;
}

// The scorer starts on its first match and returns TERMINATED once done. Deleted documents are not
// skipped here, which is why the expectations below include them.
std::vector<DocId> scorer_docs(const Weight& weight, const SegmentReader& segment) {
  auto s = weight.scorer(segment, 1.0F);
  EXPECT_TRUE(s);
  std::vector<DocId> out;
  for (DocId d = (*s)->doc(); d != TERMINATED; d = (*s)->advance()) out.push_back(d);
  return out;
}

// One segment of ten documents, shared by the fixed cases.
struct OneSegment {
  std::mt19937 rng{1};
  QueryCorpus corpus{rng, {10}, 4, 0.0};
  const Searcher& searcher() const { return corpus.searcher(); }
  const SegmentReader& segment() const { return searcher().segment_reader(0); }
};

TEST(ConstantQueries, all_counts_live_documents_and_explains_inside_the_segment) {
  std::mt19937 rng(3);
  QueryCorpus corpus(rng, {10}, 4, 0.3);
  const auto& segment = corpus.searcher().segment_reader(0);
  std::uint32_t alive = 0;
  for (bool a : corpus.segment(0).alive) alive += a ? 1 : 0;
  AllQuery all;
  // count sees only live documents, while the scorer below fills its buffer with all ten ids.
  EXPECT_EQ(all.count(corpus.searcher()), std::uint64_t{alive});
  auto weight = all.weight(ScoringMode::enabled(corpus.searcher()));
  ASSERT_TRUE(weight);
  EXPECT_EQ((*weight)->explain(segment, 9)->description, "AllQuery");
  // Document 10 lies past documents 0 to 9, so it does not match.
  EXPECT_EQ((*weight)->explain(segment, 10).error().display(),
            "An invalid argument was passed: 'Document #(10) does not match'");
  auto boosted = (*weight)->scorer(segment, 3.0F);
  // The constant scorer's score is the boost handed to scorer.
  EXPECT_EQ((*boosted)->score(), 3.0F);
  std::array<DocId, kCursorBufferLen> buffer{};
  EXPECT_EQ((*(*weight)->scorer(segment, 1.0F))->fill_buffer(buffer), 10u);
}

TEST(ConstantQueries, empty_matches_nothing_and_boost_scales_and_explains) {
  OneSegment f;
  EmptyQuery empty;
  EXPECT_EQ(empty.count(f.searcher()), 0u);
  auto ew = empty.weight(ScoringMode::enabled(f.searcher()));
  EXPECT_FALSE((*ew)->explain(f.segment(), 0));
  std::size_t calls = 0;
  // Even with no matches, the callback runs once with an empty span.
  ASSERT_TRUE((*ew)->for_each_no_score(f.segment(), [&](std::span<const DocId> ids) {
    EXPECT_TRUE(ids.empty());
    ++calls;
  }));
  EXPECT_EQ(calls, 1u);

  BoostQuery boost(list_query(f.searcher(), {{1, 2}}, "l", 1.5F), 2.0F);
  EXPECT_EQ(boost.debug(), "Boost(query=ListQuery(l), boost=2)");
  EXPECT_EQ(boost.count(f.searcher()), 2u);
  auto bw = boost.weight(ScoringMode::enabled(f.searcher()));
  auto e = (*bw)->explain(f.segment(), 2);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->description, "Boost x2 of ...");
  // The list's score of 1.5 times the boost of 2.
  EXPECT_EQ(e->value, 3.0F);
  ASSERT_TRUE(e->details);
  EXPECT_EQ(e->details->size(), 1u);
  EXPECT_EQ((*(*bw)->scorer(f.segment(), 1.0F))->score(), 3.0F);
  // Nested boosts multiply.
  BoostQuery twice(boost.box_clone(), 0.5F);
  auto tw = twice.weight(ScoringMode::enabled(f.searcher()));
  // 1.5 * 2 * 0.5 = 1.5.
  EXPECT_EQ((*(*tw)->scorer(f.segment(), 1.0F))->score(), 1.5F);
}

TEST(BooleanQuery, clause_kinds_that_match_nothing_or_everything) {
  OneSegment f;
  const auto& s = f.searcher();
  auto count = [&](std::unique_ptr<Query> q) { return *q->count(s); };
  auto l = [&](std::vector<DocId> d) { return list_query(s, {std::move(d)}, "l"); };
  // An empty boolean, and one made only of MustNot clauses, match nothing, since no clause selects
  // documents.
  EXPECT_EQ(count(boolean({})), 0u);
  EXPECT_EQ(count(boolean(clauses(std::pair{Occur::MustNot, l({1})}))), 0u);
  EXPECT_EQ(count(boolean(clauses(std::pair{Occur::Must, l({1, 2})}, std::pair{Occur::Must, std::make_unique<EmptyQuery>()}))), 0u);
  EXPECT_EQ(count(boolean(clauses(std::pair{Occur::Should, l({1, 2})}, std::pair{Occur::MustNot, std::make_unique<AllQuery>()}))), 0u);
  // Two Should lists match their union, {1, 2, 3}.
  EXPECT_EQ(count(boolean(clauses(std::pair{Occur::Should, l({1, 2})}, std::pair{Occur::Should, l({2, 3})}))), 3u);
  // Three Should clauses, two of them required.
  EXPECT_EQ(count(boolean(clauses(std::pair{Occur::Should, l({1, 2, 3})}, std::pair{Occur::Should, l({2, 3})},
                                  std::pair{Occur::Should, l({3, 4})}),
                          2)),
            2u);
  // Only document 3 is in all three lists. At minimum 2 above, documents 2 and 3 qualify.
  EXPECT_EQ(count(boolean(clauses(std::pair{Occur::Should, l({1, 2, 3})}, std::pair{Occur::Should, l({2, 3})},
                                  std::pair{Occur::Should, l({3, 4})}),
                          3)),
            1u);
  // A Should clause matching everything lowers the minimum to 0: every
  // document, scored 1 plus the other clause where it matches.
  auto q = boolean(clauses(std::pair{Occur::Should, std::make_unique<AllQuery>()}, std::pair{Occur::Should, l({4})}), 1);
  EXPECT_EQ(count(q->box_clone()), 10u);
  auto w = q->weight(ScoringMode::enabled(s));
  std::map<DocId, Score> scores;
  ASSERT_TRUE((*w)->for_each(f.segment(), [&](DocId d, Score sc) { scores[d] = sc; }));
  EXPECT_EQ(scores.size(), 10u);
  // Document 4 gets 1 from AllQuery and 1 from its list; document 5 gets only AllQuery's 1.
  EXPECT_EQ(scores[4], 2.0F);
  EXPECT_EQ(scores[5], 1.0F);
}

TEST(BooleanQuery, should_adds_to_must_only_when_scoring) {
  OneSegment f;
  auto q = boolean(clauses(std::pair{Occur::Must, list_query(f.searcher(), {{1, 2}}, "m", 1.0F)},
                           std::pair{Occur::Should, list_query(f.searcher(), {{2, 3}}, "s", 0.5F)}));
  auto enabled = q->weight(ScoringMode::enabled(f.searcher()));
  std::vector<std::pair<DocId, Score>> seen;
  ASSERT_TRUE((*enabled)->for_each(f.segment(), [&](DocId d, Score s) { seen.emplace_back(d, s); }));
  // Document 3 matches only the Should clause and is dropped, because the Must clause is required.
  // Document 2 adds 0.5 to 1.0.
  EXPECT_EQ(seen, (std::vector<std::pair<DocId, Score>>{{1, 1.0F}, {2, 1.5F}}));
  auto disabled = q->weight(ScoringMode::disabled(f.searcher().schema(), &f.searcher()));
  // With scoring off, the Should clause changes nothing: the same documents 1 and 2 come back.
  EXPECT_EQ(scorer_docs(**disabled, f.segment()), (std::vector<DocId>{1, 2}));
}

TEST(BooleanQuery, explanations_list_the_matching_scoring_clauses) {
  OneSegment f;
  auto q = boolean(clauses(std::pair{Occur::Should, list_query(f.searcher(), {{1, 2}}, "s", 0.75F)},
                           std::pair{Occur::MustNot, list_query(f.searcher(), {{2}}, "n")}));
  auto e = q->explain(f.searcher(), DocAddress{0, 1});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->description, "BooleanClause. sum of ...");
  // Only the Should clause contributes; the MustNot clause is not listed.
  EXPECT_EQ(e->value, 0.75F);
  ASSERT_TRUE(e->details);
  ASSERT_EQ(e->details->size(), 1u);
  EXPECT_EQ((*e->details)[0].description, "s");
  // Document 2 is excluded by the MustNot clause.
  EXPECT_EQ(q->explain(f.searcher(), DocAddress{0, 2}).error().display(),
            "An invalid argument was passed: 'Document #(2) does not match'");
  auto disabled = q->weight(ScoringMode::disabled(f.searcher().schema(), &f.searcher()));
  auto d = (*disabled)->explain(f.segment(), 1);
  EXPECT_EQ(d->description, "BooleanQuery with no scoring");
  // Without scoring, the explanation is a flat 1 with no children.
  EXPECT_EQ(d->value, 1.0F);
  EXPECT_FALSE(d->details);
  EXPECT_EQ(q->debug(),
            "BooleanQuery { subqueries: [(Should, ListQuery(s)), (MustNot, ListQuery(n))], "
            "minimum_number_should_match: 0 }");
}

// A random query tree over random lists, and what it should match by the
// boolean rules alone, document by document.
struct Node {
  // kind decides how the node is built and judged. word, docs, minimum and factor are each read
  // only for their own kind.
  enum class Kind { List, All, Empty, Boost, Boolean, Term } kind;
  std::string word;  // Term
  std::vector<std::set<DocId>> docs;  // List: per segment
  // Boolean children with their occur. A Boost keeps its single child here, under Should.
  std::vector<std::pair<Occur, Node>> clauses;
  std::uint64_t minimum = 0;
  Score factor = 1.0F;
};

// p runs 0 to 99. With depth left, p below 45 gives a boolean and 45 to 51 a boost. Otherwise p
// below 56 gives All, 56 to 58 Empty, 59 to 79 a term over ten words, and the rest a random list.
// At depth 0 the first two branches are skipped, so any p below 56 gives All.
Node random_node(std::mt19937& rng, const QueryCorpus& corpus, int depth) {
  std::uniform_int_distribution<int> pick(0, 99);
  const int p = pick(rng);
  Node n{Node::Kind::List, "", {}, {}, 0, 1.0F};
  if (depth > 0 && p < 45) {
    n.kind = Node::Kind::Boolean;
    const int count = std::uniform_int_distribution<int>(0, 4)(rng);
    int should = 0;
    for (int i = 0; i < count; ++i) {
      const int o = pick(rng);
      // The occur split is 45% Should, 30% Must and 25% MustNot.
      const Occur occur = o < 45 ? Occur::Should : o < 75 ? Occur::Must : Occur::MustNot;
      should += occur == Occur::Should ? 1 : 0;
      n.clauses.emplace_back(occur, random_node(rng, corpus, depth - 1));
    }
    // Half the time the minimum is 0. Otherwise it is uniform from 0 to one past the Should count,
    // so a minimum that no document can meet also occurs.
    n.minimum = std::uniform_int_distribution<int>(0, should + 1)(rng) * (pick(rng) < 50 ? 1 : 0);
  } else if (depth > 0 && p < 52) {
    n.kind = Node::Kind::Boost;
    n.factor = 2.0F;
    n.clauses.emplace_back(Occur::Should, random_node(rng, corpus, depth - 1));
  } else if (p < 56) {
    n.kind = Node::Kind::All;
  } else if (p < 59) {
    n.kind = Node::Kind::Empty;
  } else if (p < 80) {
    n.kind = Node::Kind::Term;
    n.word = QueryCorpus::word_name(static_cast<std::size_t>(std::uniform_int_distribution<int>(0, 9)(rng)));
  } else {
    // Each document of each segment is kept independently with this density.
    const double density = std::uniform_real_distribution<double>(0.01, 0.6)(rng);
    for (std::size_t ord = 0; ord < corpus.num_segments(); ++ord) {
      std::set<DocId> docs;
      const auto max_doc = corpus.searcher().segment_reader(ord).max_doc();
      std::bernoulli_distribution keep(density);
      for (DocId d = 0; d < max_doc; ++d) {
        if (keep(rng)) docs.insert(d);
      }
      n.docs.push_back(std::move(docs));
    }
  }
  return n;
}

// names counts lists in build order, so each list gets a distinct name and a score of 0.25 * (name
// % 7 + 1), between 0.25 and 1.75.
std::unique_ptr<Query> build(const Node& n, const Searcher& searcher, int& names) {
  switch (n.kind) {
    case Node::Kind::All: return std::make_unique<AllQuery>();
    case Node::Kind::Empty: return std::make_unique<EmptyQuery>();
    case Node::Kind::Term: return std::make_unique<TermQuery>(Term::for_str(kBody, n.word), RecordOption::WithFreqs);
    case Node::Kind::Boost: return std::make_unique<BoostQuery>(build(n.clauses[0].second, searcher, names), n.factor);
    case Node::Kind::List: {
      std::vector<std::vector<DocId>> docs;
      for (const auto& s : n.docs) docs.emplace_back(s.begin(), s.end());
      const int name = names++;
      return list_query(searcher, std::move(docs), "l" + std::to_string(name), 0.25F * static_cast<Score>(name % 7 + 1));
    }
    case Node::Kind::Boolean: {
      std::vector<BooleanClause> c;
      for (const auto& [occur, child] : n.clauses) c.emplace_back(occur, build(child, searcher, names));
      return boolean(std::move(c), n.minimum);
    }
  }
  // Not reached for the kinds above; it gives the function a return on every path.
  return nullptr;
}

// matches reads terms through this pointer, so it must be set before matches runs.
const QueryCorpus* g_corpus = nullptr;  // the corpus the terms are looked up in

// The boolean rules written out. A Must that misses, or a MustNot that hits, rejects the document;
// then the Should count must reach the minimum.
bool matches(const Node& n, std::size_t ord, DocId doc) {
  switch (n.kind) {
    case Node::Kind::Term: {
      // A term matches when its word is in that document's word list in that segment, deleted or
      // not.
      const auto& words = g_corpus->segment(ord).docs[doc];
      return std::find(words.begin(), words.end(), n.word) != words.end();
    }
    case Node::Kind::All: return true;
    case Node::Kind::Empty: return false;
    case Node::Kind::Boost: return matches(n.clauses[0].second, ord, doc);
    case Node::Kind::List: return n.docs[ord].contains(doc);
    case Node::Kind::Boolean: break;
  }
  if (n.clauses.empty()) return false;
  if (n.clauses.size() == 1) {
    // A lone clause is that clause's own scorer, whatever the minimum.
    return n.clauses[0].first != Occur::MustNot && matches(n.clauses[0].second, ord, doc);
  }
  bool has_must = false;
  std::uint64_t should_matched = 0;
  bool has_should = false;
  for (const auto& [occur, child] : n.clauses) {
    const bool m = matches(child, ord, doc);
    if (occur == Occur::Must) {
      has_must = true;
      if (!m) return false;
    } else if (occur == Occur::MustNot) {
      if (m) return false;
    } else {
      has_should = true;
      should_matched += m ? 1 : 0;
    }
  }
  // Only MustNot clauses are present, so nothing selects the document.
  if (!has_must && !has_should) return false;
  // Without a Must, at least one Should has to match: two Should clauses with minimum 0 still need
  // one hit. With a Must present, minimum 0 accepts any document that passed the Must clauses.
  return should_matched >= (has_must ? n.minimum : std::max<std::uint64_t>(n.minimum, 1));
}

TEST(BooleanQuery, random_trees_match_what_the_rules_say_over_segments_with_deletions) {
  std::mt19937 rng(42);
  // Three segments, of 40, 300 and 5000 documents.
  QueryCorpus corpus(rng, {40, 300, 5000}, 8, 0.2);
  g_corpus = &corpus;
  const Searcher& searcher = corpus.searcher();
  int checked = 0;
  for (int round = 0; round < 150; ++round) {
    Node root = random_node(rng, corpus, 3);
    // Only boolean roots are checked; roots of other kinds are skipped.
    if (root.kind != Node::Kind::Boolean) continue;
    int names = 0;
    auto query = build(root, searcher, names);
    SCOPED_TRACE(query->debug());
    auto weight = query->weight(ScoringMode::enabled(searcher));
    ASSERT_TRUE(weight);
    std::uint64_t expected_count = 0;
    for (std::size_t ord = 0; ord < searcher.segment_readers().size(); ++ord) {
      const auto& segment = searcher.segment_reader(ord);
      std::vector<DocId> expected;
      for (DocId d = 0; d < segment.max_doc(); ++d) {
        if (matches(root, ord, d)) {
          expected.push_back(d);
          // Scorers return deleted documents too, but count must leave them out.
          expected_count += segment.is_deleted(d) ? 0 : 1;
        }
      }
      ASSERT_EQ(scorer_docs(**weight, segment), expected) << "segment " << ord;
      // The walk checks below run only for roots with two or more clauses.
      if (root.clauses.size() < 2) continue;
      // The walks agree with the scorer: same documents, same scores.
      std::vector<std::pair<DocId, Score>> scored;
      ASSERT_TRUE((*weight)->for_each(segment, [&](DocId d, Score s) { scored.emplace_back(d, s); }));
      std::vector<DocId> scored_docs;
      for (const auto& [d, s] : scored) scored_docs.push_back(d);
      ASSERT_EQ(scored_docs, expected);
      std::vector<DocId> unscored;
      ASSERT_TRUE((*weight)->for_each_no_score(segment, [&](std::span<const DocId> ids) {
        unscored.insert(unscored.end(), ids.begin(), ids.end());
      }));
      ASSERT_EQ(unscored, expected);
      std::vector<std::pair<DocId, Score>> pruned;
      // A callback that keeps returning minus infinity never raises the threshold, so the pruned
      // walk must equal for_each, scores included.
      ASSERT_TRUE((*weight)->for_each_pruning(-std::numeric_limits<Score>::infinity(), segment, [&](DocId d, Score s) {
        pruned.emplace_back(d, s);
        return -std::numeric_limits<Score>::infinity();
      }));
      ASSERT_EQ(pruned, scored);
      // Top 5 with a rising threshold: the fully sorted scores, exactly.
      std::vector<std::pair<Score, DocId>> best;
      Score threshold = -std::numeric_limits<Score>::infinity();
      // Once five hits are held, the threshold becomes the fifth best score. Ties rank the lower
      // document first, the same order as the full sort below.
      ASSERT_TRUE((*weight)->for_each_pruning(threshold, segment, [&](DocId d, Score sc) {
        best.emplace_back(sc, d);
        std::sort(best.begin(), best.end(), [](const auto& a, const auto& b) {
          return a.first != b.first ? a.first > b.first : a.second < b.second;
        });
        if (best.size() > 5) best.pop_back();
        return best.size() == 5 ? best.back().first : -std::numeric_limits<Score>::infinity();
      }));
      std::vector<std::pair<Score, DocId>> all;
      for (const auto& [d, sc] : scored) all.emplace_back(sc, d);
      std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
      });
      if (all.size() > 5) all.resize(5);
      ASSERT_EQ(best, all);
      ++checked;
      // Explaining a middle match must give the score that for_each reported.
      if (!scored.empty()) {
        const auto& [d, s] = scored[scored.size() / 2];
        auto e = (*weight)->explain(segment, d);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->value, s);
      }
    }
    // count, summed over all segments, must equal the live matches found by the reference.
    ASSERT_EQ(*query->count(searcher), expected_count);
  }
  // Enough roots must have gone through every check to rule out a pass with nothing checked.
  EXPECT_GT(checked, 60);
}

}  // namespace
}  // namespace sorvik::testing

namespace sorvik::testing {
namespace {

// Block-WAND over real term postings (blocks of 128 with their skip-data
// bounds): the pruned top K+offset equals scoring every match and sorting,
// scores compared exactly, for one term and for several.
TEST(BooleanQuery, pruned_top_k_of_term_disjunctions_equals_the_full_sort) {
  std::mt19937 rng(5);
  QueryCorpus corpus(rng, {9000, 1200}, 30, 0.1, 30);
  const Searcher& searcher = corpus.searcher();
  using Hit = std::pair<Score, DocId>;
  // Orders by score descending, then document ascending, so each top list has one right answer.
  const auto better = [](const Hit& a, const Hit& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; };
  for (const std::vector<std::size_t>& words :
       {std::vector<std::size_t>{0}, {25}, {0, 9}, {1, 20, 29}, {0, 2, 5, 28}, {3, 3}}) {
    std::vector<BooleanClause> c;
    for (const std::size_t w : words) {
      c.emplace_back(Occur::Should, std::make_unique<TermQuery>(Term::for_str(kBody, QueryCorpus::word_name(w)),
                                                                RecordOption::WithFreqs));
    }
    // One term alone is its own query: its weight prunes single-term.
    std::unique_ptr<Query> q = c.size() == 1 ? std::move(c.front().second) : std::make_unique<BooleanQuery>(std::move(c));
    auto weight = q->weight(ScoringMode::enabled(searcher));
    ASSERT_TRUE(weight);
    for (std::size_t ord = 0; ord < searcher.segment_readers().size(); ++ord) {
      const auto& segment = searcher.segment_reader(ord);
      std::vector<Hit> all;
      ASSERT_TRUE((*weight)->for_each(segment, [&](DocId d, Score s) { all.emplace_back(s, d); }));
      std::sort(all.begin(), all.end(), better);
      for (const std::size_t k : {1u, 3u, 10u, 50u}) {
        for (const std::size_t offset : {0u, 5u}) {
          std::vector<Hit> top;
          // Once k + offset hits are held, the threshold is the worst kept score, which the weight
          // may use to pass over blocks whose bound cannot beat it.
          ASSERT_TRUE((*weight)->for_each_pruning(-std::numeric_limits<Score>::infinity(), segment, [&](DocId d, Score s) {
            top.emplace_back(s, d);
            std::sort(top.begin(), top.end(), better);
            if (top.size() > k + offset) top.pop_back();
            return top.size() == k + offset ? top.back().first : -std::numeric_limits<Score>::infinity();
          }));
          // The full sort cut to k + offset entries, or all of it when fewer documents matched.
          std::vector<Hit> expected(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), k + offset)));
          ASSERT_EQ(top, expected) << "words " << words.size() << " segment " << ord << " k " << k << " offset " << offset;
        }
      }
    }
  }
}

}  // namespace
}  // namespace sorvik::testing

namespace sorvik::testing {
namespace {

std::unique_ptr<Query> term_of(std::string_view w, RecordOption record = RecordOption::WithFreqs) {
  return std::make_unique<TermQuery>(Term::for_str(kBody, w), record);
}

// What a typed word becomes: its term on a field, boosted, or a phrase.
std::unique_ptr<Query> typed_word(std::string_view w, std::string_view phrase_with) {
  std::vector<BooleanClause> either;
  either.emplace_back(Occur::Should, std::make_unique<BoostQuery>(term_of(w), 2.0F));
  either.emplace_back(Occur::Should, std::make_unique<PhraseQuery>(PhraseQuery::new_phrase(
                                         {Term::for_str(kBody, w), Term::for_str(kBody, phrase_with)})));
  return boolean(std::move(either));
}

// The same boolean query compiled with every clause its own scorer.
std::unique_ptr<Weight> unshared_weight(const BooleanQuery& query, const Searcher& searcher) {
  // Each clause gets its own weight, with no sharing between equal clauses; this is the reference
  // for the shared form.
  std::vector<std::pair<Occur, std::unique_ptr<Weight>>> weights;
  for (const auto& [occur, sub] : query.clauses()) {
    weights.emplace_back(occur, *sub->weight(ScoringMode::enabled(searcher)));
  }
  // Sum adds the clause scores, and the minimum is copied from the query.
  return std::make_unique<BooleanWeight>(std::move(weights), ScoreCombiner::Sum, query.minimum_number_should_match(),
                                         true);
}

std::vector<std::pair<DocId, Score>> scored_walk(const Weight& weight, const SegmentReader& segment) {
  auto s = weight.scorer(segment, 1.0F);
  EXPECT_TRUE(s);
  std::vector<std::pair<DocId, Score>> out;
  // Records the score at each document, so floats are compared exactly and not just the ids.
  for (DocId d = (*s)->doc(); d != TERMINATED; d = (*s)->advance()) out.emplace_back(d, (*s)->score());
  return out;
}

// Must clauses that are the same query share one scorer a segment; the
// documents, the very same floats, the pruned top 3, counts and
// explanations are those of one scorer a clause.
TEST(BooleanQuery, repeated_must_clauses_share_a_scorer_and_answer_as_separate_ones) {
  std::mt19937 rng(11);
  QueryCorpus corpus(rng, {60, 700, 3000}, 5, 0.2, 20);
  const Searcher& searcher = corpus.searcher();
  const std::string w0 = QueryCorpus::word_name(0), w1 = QueryCorpus::word_name(1), w2 = QueryCorpus::word_name(2);

  // Adds copies Must clauses of the same typed word. with_others also adds a Should term, a
  // different Must term after the second copy, and a MustNot term, so the repeated clauses sit
  // among unrelated ones.
  auto repeated = [&](int copies, bool with_others) {
    std::vector<BooleanClause> cs;
    if (with_others) cs.emplace_back(Occur::Should, term_of(w2));
    for (int i = 0; i < copies; ++i) {
      cs.emplace_back(Occur::Must, typed_word(w0, w1));
      if (with_others && i == 1) cs.emplace_back(Occur::Must, term_of(w1));
    }
    if (with_others) cs.emplace_back(Occur::MustNot, term_of(QueryCorpus::word_name(4)));
    return BooleanQuery(std::move(cs));
  };
  int checked = 0;
  for (const int copies : {2, 3, 7}) {
    for (const bool with_others : {false, true}) {
      SCOPED_TRACE(::testing::Message() << copies << " copies, others " << with_others);
      const BooleanQuery query = repeated(copies, with_others);
      auto shared = query.weight(ScoringMode::enabled(searcher));
      ASSERT_TRUE(shared);
      const auto unshared = unshared_weight(query, searcher);
      for (std::size_t ord = 0; ord < searcher.segment_readers().size(); ++ord) {
        const SegmentReader& segment = searcher.segment_reader(ord);
        const auto expected = scored_walk(*unshared, segment);
        ASSERT_EQ(scored_walk(**shared, segment), expected) << "segment " << ord;
        std::vector<std::pair<DocId, Score>> each;
        ASSERT_TRUE((*shared)->for_each(segment, [&](DocId d, Score s) { each.emplace_back(d, s); }));
        EXPECT_EQ(each, expected);
        auto top3 = [&](const Weight& w) {
          std::vector<std::pair<DocId, Score>> best;
          EXPECT_TRUE(w.for_each_pruning(-std::numeric_limits<Score>::infinity(), segment, [&](DocId d, Score s) {
            best.emplace_back(d, s);
            std::sort(best.begin(), best.end(), [](const auto& a, const auto& b) {
              // Pairs here are (doc, score), so the score is .second: highest first, lower
              // document on ties.
              return a.second != b.second ? a.second > b.second : a.first < b.first;
            });
            if (best.size() > 3) best.pop_back();
            return best.size() == 3 ? best.back().second : -std::numeric_limits<Score>::infinity();
          }));
          return best;
        };
        EXPECT_EQ(top3(**shared), top3(*unshared));
        EXPECT_EQ(*(*shared)->count(segment), *unshared->count(segment));
        if (!expected.empty()) {
          const DocId d = expected[expected.size() / 2].first;
          auto a = (*shared)->explain(segment, d);
          auto b = unshared->explain(segment, d);
          ASSERT_TRUE(a && b);
          EXPECT_EQ(a->value, b->value);
          // Clauses that share a scorer must still appear as separate children in the explanation.
          EXPECT_EQ(a->details->size(), b->details->size());
          ++checked;
        }
      }
    }
  }
  // Enough segments must have had matches to explain.
  EXPECT_GT(checked, 6);
}

TEST(BooleanQuery, only_queries_that_build_the_same_scorers_share_one) {
  // Queries with equal keys are the ones whose scorers may be shared.
  const auto key = [](const Query& q) { return clause_sharing_key(q); };
  EXPECT_EQ(key(*typed_word("a", "b")), key(*typed_word("a", "b")));
  EXPECT_NE(key(*typed_word("a", "b")), key(*typed_word("a", "c")));
  EXPECT_NE(key(*term_of("a")), key(*term_of("a", RecordOption::Basic)));
  // 2.0000002F is the next float above 2, so keys compare boosts exactly.
  EXPECT_NE(key(BoostQuery(term_of("a"), 2.0F)), key(BoostQuery(term_of("a"), 2.0000002F)));
  const auto a_then_b_at = [](std::uint32_t b_position) {
    return PhraseQuery::with_positions_and_slop({{0, Term::for_str(kBody, "a")}, {b_position, Term::for_str(kBody, "b")}},
                                                0);
  };
  // Positions are part of the key: b one after a differs from b two after a.
  EXPECT_NE(key(a_then_b_at(1)), key(a_then_b_at(2)));
  // The same clause under Must and under Should gives different keys.
  EXPECT_NE(key(BooleanQuery(clauses(std::pair{Occur::Must, term_of("a")}))),
            key(BooleanQuery(clauses(std::pair{Occur::Should, term_of("a")}))));
  // Kinds not known to be pure are never shared.
  EXPECT_EQ(key(AllQuery()), std::nullopt);
  // One clause without a key leaves the whole boolean without one.
  EXPECT_EQ(key(BooleanQuery(clauses(std::pair{Occur::Must, std::make_unique<AllQuery>()}))), std::nullopt);
}

}  // namespace
}  // namespace sorvik::testing
