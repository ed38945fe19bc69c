// The scorers that combine others: unions, intersections, exclusion, the
// required/optional pair, and the block-WAND walks, over fixed lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "search/src/query/block_wand.h"
#include "search/src/query/boolean_query.h"
#include "search/src/query/exclude_scorer.h"
#include "search/src/query/intersection.h"
#include "search/src/query/union_scorers.h"
#include "search/tests/query_test_support.h"

namespace sorvik {
namespace {

using testing::BlockListScorer;
using testing::DamagedListScorer;
using testing::ListScorer;

using Scorers = std::vector<std::unique_ptr<Scorer>>;

// Builds one list scorer per argument, each from its own vector of document ids. The fold keeps
// the arguments' order as the children's order.
template <typename... Lists>
Scorers lists(Lists... l) {
  Scorers out;
  (out.push_back(std::make_unique<ListScorer>(std::vector<DocId>(l))), ...);
  return out;
}

// Builds a list scorer whose documents each carry the score at the same position, e.g. scored({7},
// {0.5F}) scores document 7 as 0.5.
std::unique_ptr<Scorer> scored(std::vector<DocId> docs, std::vector<Score> scores) {
  return std::make_unique<ListScorer>(std::move(docs), std::move(scores));
}

// Starts from `doc()`, not from a first `advance()`. A scorer already moved by a seek therefore
// yields only what remains, as in the ExcludeScorer test, which walks 6, 7, 8 after seek(5).
std::vector<DocId> walk(Scorer& s) {
  std::vector<DocId> out;
  for (DocId d = s.doc(); d != TERMINATED; d = s.advance()) out.push_back(d);
  return out;
}

// Lists the multiples of `step` below `n`: upto(100, 2) is 0, 2, ..., 98 (50 documents), and
// upto(20000, 7) has 20000/7 + 1 = 2858 entries.
std::vector<DocId> upto(DocId n, DocId step = 1) {
  std::vector<DocId> out;
  for (DocId d = 0; d < n; d += step) out.push_back(d);
  return out;
}

TEST(BufferedUnion, windows_start_at_the_smallest_child_document) {
  // The first document is 1, not 0, and 5000 sits in the same child as 1. The merged walk must
  // still reach it after 2 comes from the other child.
  BufferedUnion u(lists(std::vector<DocId>{1, 5000}, std::vector<DocId>{2}), ScoreCombiner::Sum, 10000);
  EXPECT_EQ(walk(u), (std::vector<DocId>{1, 2, 5000}));
}

TEST(BufferedUnion, adds_the_scores_of_the_children_on_a_document) {
  // All three children sit on document 7 with scores 0.5, 1 and 2. Sum must give exactly 3.5,
  // because these values are exact in float, while Constant gives 1.0 whatever the children score.
  auto build = [](ScoreCombiner c) {
    Scorers children;
    children.push_back(scored({7}, {0.5F}));
    children.push_back(scored({7}, {1.0F}));
    children.push_back(scored({7}, {2.0F}));
    return BufferedUnion(std::move(children), c, 100);
  };
  BufferedUnion sum = build(ScoreCombiner::Sum);
  EXPECT_EQ(sum.doc(), 7u);
  EXPECT_EQ(sum.score(), 3.5F);
  EXPECT_EQ(sum.advance(), TERMINATED);
  BufferedUnion constant = build(ScoreCombiner::Constant);
  EXPECT_EQ(constant.score(), 1.0F);
}

// The window keeps the scores of children that already left the union:
// its bound still covers them.
TEST(BufferedUnion, the_bound_covers_scores_of_children_that_left) {
  Scorers children;
  children.push_back(scored({1, 2}, {4.0F, 4.0F}));
  children.push_back(scored({2, 9000}, {1.0F, 1.0F}));
  BufferedUnion u(std::move(children), ScoreCombiner::Sum, 10000);
  // Checked on every document; streaming `d` names the one where the score exceeded the bound.
  for (DocId d = u.doc(); d != TERMINATED; d = u.advance()) EXPECT_LE(u.score(), u.max_score()) << d;
}

TEST(BufferedUnion, exhausted_children_give_an_empty_union) {
  // Both children are empty, so the union starts on TERMINATED, counts nothing and fills no buffer
  // slot.
  Scorers children = lists(std::vector<DocId>{}, std::vector<DocId>{});
  BufferedUnion u(std::move(children), ScoreCombiner::Sum, 10);
  EXPECT_EQ(u.doc(), TERMINATED);
  EXPECT_EQ(u.count_including_deleted(), 0u);
  std::array<DocId, kCursorBufferLen> buffer{};
  EXPECT_EQ(u.fill_buffer(buffer), 0u);
}

TEST(BufferedUnion, buffers_and_counts_and_seeks_near_and_far) {
  {
    // The two lists merge to 0..99, 100 distinct documents, since the even list repeats inside the
    // full one. The first fill returns 64 and leaves the cursor on 64, the first document not
    // handed out. The next fill returns the other 36 and starts at 64.
    BufferedUnion u(lists(upto(100, 2), upto(100)), ScoreCombiner::Constant, 100);
    std::array<DocId, kCursorBufferLen> buffer{};
    EXPECT_EQ(u.fill_buffer(buffer), 64u);
    EXPECT_EQ(u.doc(), 64u);
    EXPECT_EQ(u.fill_buffer(buffer), 36u);
    EXPECT_EQ(buffer[0], 64u);
    EXPECT_EQ(u.fill_buffer(buffer), 0u);
  }
  {
    BufferedUnion u(lists(upto(20000, 7), upto(20000, 11)), ScoreCombiner::Sum, 20000);
    // Inclusion-exclusion: 2858 multiples of 7 plus 1819 of 11, minus the 260 multiples of 77 that
    // both lists hold, gives 4417. Counting consumes the union, so a later advance finds nothing.
    EXPECT_EQ(u.count_including_deleted(), 20000 / 7 + 1 + 20000 / 11 + 1 - (20000 / 77 + 1));
    EXPECT_EQ(u.advance(), TERMINATED);
  }
  for (const DocId target : {DocId{4095}, DocId{4096}, DocId{4100}, DocId{9000}}) {
    BufferedUnion u(lists(upto(20000, 7), upto(20000, 11)), ScoreCombiner::Sum, 20000);
    // Expects the first multiple of 7 or 11 at or after the target. For 4096 that is 4102 (7 ×
    // 586), so the next document is 4103 (11 × 373); 4095 is itself 7 × 585.
    DocId expected = target;
    while (expected % 7 != 0 && expected % 11 != 0) ++expected;
    EXPECT_EQ(u.seek(target), expected) << target;
    // Each list adds 1.0 on a document it holds, so a multiple of 77 would score 2.
    EXPECT_EQ(u.score(), (expected % 7 == 0 ? 1.0F : 0.0F) + (expected % 11 == 0 ? 1.0F : 0.0F));
    // The advance must land on the next multiple of 7 or 11 strictly after the sought document.
    EXPECT_EQ(u.advance(), [&] {
      DocId n = expected + 1;
      while (n % 7 != 0 && n % 11 != 0) ++n;
      return n;
    }());
  }
}

// Children reaching past the first window stay in the union; their sizes
// count.
TEST(BufferedUnion, size_hint_follows_the_independence_estimate) {
  EXPECT_EQ(BufferedUnion(lists(upto(10000, 100), upto(10000, 50)), ScoreCombiner::Sum, 1000).size_hint(), 227u);
  // Two identical 60-document lists with a last argument of 10 give a zero hint, as does one list
  // when that argument is 0.
  EXPECT_EQ(BufferedUnion(lists(upto(6000, 100), upto(6000, 100)), ScoreCombiner::Sum, 10).size_hint(), 0u);
  EXPECT_EQ(BufferedUnion(lists(upto(60)), ScoreCombiner::Sum, 0).size_hint(), 0u);
}

TEST(BufferedUnion, a_damaged_child_that_leaves_keeps_its_error) {
  Scorers children;
  // The damaged child yields 0, 1 and 2 and then stops. The other child still supplies 20, and the
  // union keeps the error after the child has left.
  children.push_back(std::make_unique<DamagedListScorer>(upto(10), 3));
  children.push_back(std::make_unique<ListScorer>(std::vector<DocId>{20}));
  BufferedUnion u(std::move(children), ScoreCombiner::Sum, 100);
  EXPECT_EQ(walk(u), (std::vector<DocId>{0, 1, 2, 20}));
  ASSERT_NE(u.error(), nullptr);
}

// Walks in two phases over candidates that all match, until confirming
// the `bad` one meets damage: then it stops on TERMINATED with an error,
// as a phrase whose positions cannot be read does.
class DamagedWhenConfirmed final : public ListScorer {
 public:
  DamagedWhenConfirmed(std::vector<DocId> candidates, DocId bad) : ListScorer(std::move(candidates)), bad_(bad) {}
  bool has_approximation() const override { return true; }
  // Every candidate except `bad_` is accepted. On `bad_`, setting `at_` to the list's size puts
  // the cursor past its last candidate, which is what makes it stop, and the recorded error is
  // then reported.
  bool confirm() override {
    if (doc() != bad_) return true;
    at_ = docs_.size();
    error_ = IoError(IoErrorKind::InvalidData, "Corrupted positions: block cut short");
    return false;
  }
  // Null until `confirm` has met the bad candidate.
  const IoError* error() const override { return error_ ? &*error_ : nullptr; }

 private:
  DocId bad_;
  std::optional<IoError> error_;
};

TEST(ConfirmingUnion, a_child_damaged_while_confirming_leaves_with_its_error) {
  // Confirmed walk, and inside a conjunction (by candidates): the child's
  // matches before the damage, the other child's documents throughout.
  const std::vector<DocId> expected = {1, 2, 3, 5, 20};
  {
    Scorers children;
    children.push_back(std::make_unique<ListScorer>(std::vector<DocId>{1, 5, 20}));
    children.push_back(std::make_unique<DamagedWhenConfirmed>(std::vector<DocId>{2, 3, 4, 6, 7}, 4));
    ConfirmingUnion u(std::move(children), ScoreCombiner::Sum, 100);
    EXPECT_EQ(walk(u), expected);
    ASSERT_NE(u.error(), nullptr);
  }
  {
    Scorers children;
    children.push_back(std::make_unique<ListScorer>(std::vector<DocId>{1, 5, 20}));
    children.push_back(std::make_unique<DamagedWhenConfirmed>(std::vector<DocId>{2, 3, 4, 6, 7}, 4));
    Scorers both;
    // upto(30) holds every document up to 29, so the intersection passes every document of the
    // union and must still hand on its error.
    both.push_back(std::make_unique<ListScorer>(upto(30)));
    both.push_back(std::make_unique<ConfirmingUnion>(std::move(children), ScoreCombiner::Sum, 100));
    auto s = intersect_scorers(std::move(both), 100);
    EXPECT_EQ(walk(*s), expected);
    ASSERT_NE(s->error(), nullptr);
  }
}

TEST(MinMatchUnion, reports_documents_enough_children_are_on) {
  Scorers children;
  children.push_back(scored({1, 2, 3}, {1.0F, 1.0F, 0.5F}));
  children.push_back(scored({2, 3}, {2.0F, 0.25F}));
  children.push_back(scored({3}, {4.0F}));
  // Needs at least 2 children on a document. Document 1 has only one. Document 2 scores 1 + 2 = 3,
  // and document 3 scores 0.5 + 0.25 + 4 = 4.75.
  MinMatchUnion u(std::move(children), ScoreCombiner::Sum, 2);
  EXPECT_EQ(u.doc(), 2u);
  EXPECT_EQ(u.score(), 3.0F);
  EXPECT_EQ(u.advance(), 3u);
  EXPECT_EQ(u.score(), 4.75F);
  EXPECT_EQ(u.advance(), TERMINATED);

  MinMatchUnion too_few(lists(std::vector<DocId>{1}), ScoreCombiner::Sum, 2);
  EXPECT_EQ(too_few.doc(), TERMINATED);
}

TEST(Intersection, walks_the_common_documents) {
  // Only the multiples of 30 below 100 are in all three lists. The second pair is disjoint, so it
  // starts exhausted and hints 0.
  auto s = intersect_scorers(lists(upto(100, 2), upto(100, 3), upto(100, 5)), 100);
  EXPECT_EQ(walk(*s), (std::vector<DocId>{0, 30, 60, 90}));
  auto none = intersect_scorers(lists(std::vector<DocId>{1, 3}, std::vector<DocId>{2, 4}), 100);
  EXPECT_EQ(none->doc(), TERMINATED);
  EXPECT_EQ(none->size_hint(), 0u);
}

TEST(Intersection, advancing_from_the_last_document_exhausts_left) {
  // After 5 the one-document list is exhausted, so the intersection ends even though the other
  // list still holds 6, and it stays on TERMINATED.
  auto s = intersect_scorers(lists(std::vector<DocId>{5}, std::vector<DocId>{5, 6}), 100);
  EXPECT_EQ(s->doc(), 5u);
  EXPECT_EQ(s->advance(), TERMINATED);
  EXPECT_EQ(s->doc(), TERMINATED);
}

TEST(Intersection, size_estimate) {
  EXPECT_EQ(intersection_size_estimate({100, 50}, 1000), 6u);
  EXPECT_EQ(intersection_size_estimate({10, 900}, 1000), 10u);
  EXPECT_EQ(intersection_size_estimate({10, 900}, 0), 0u);
}

TEST(Intersection, scores_add_and_seek_exact_names_the_next_candidate) {
  Scorers children;
  children.push_back(scored({2, 4, 8}, {1.0F, 2.0F, 3.0F}));
  children.push_back(scored({4, 8, 9}, {0.5F, 0.5F, 0.5F}));
  auto s = intersect_scorers(std::move(children), 100);
  // 4 and 8 are the common documents. Document 4 scores 2.0 + 0.5 = 2.5, and 6, which neither list
  // holds, is answered with 8, the next common document.
  EXPECT_EQ(s->doc(), 4u);
  EXPECT_EQ(s->score(), 2.5F);
  EXPECT_EQ(s->seek_exact(6), (std::pair<bool, DocId>{true, 8}));
}

TEST(ExcludeScorer, removes_the_excluded_documents) {
  auto underlying = std::make_unique<ListScorer>(upto(20));
  // Excluding the even documents from 0..19 leaves the ten odd ones.
  ExcludeScorer single(std::move(underlying), lists(upto(20, 2)));
  EXPECT_EQ(walk(single), (std::vector<DocId>{1, 3, 5, 7, 9, 11, 13, 15, 17, 19}));

  ExcludeScorer list(std::make_unique<ListScorer>(upto(10)),
                     lists(std::vector<DocId>{0, 1, 5}, std::vector<DocId>{1, 2, 9}));
  EXPECT_EQ(list.doc(), 3u);
  EXPECT_EQ(list.seek(5), 6u);
  EXPECT_EQ(walk(list), (std::vector<DocId>{6, 7, 8}));
}

TEST(ExcludeScorer, answers_the_error_of_an_excluded_cursor) {
  Scorers excluded;
  excluded.push_back(std::make_unique<DamagedListScorer>(upto(10), 2));
  ExcludeScorer s(std::make_unique<ListScorer>(upto(5)), std::move(excluded));
  // The walk's result is not checked; it only has to drive the scorer far enough to meet the
  // excluded cursor's damage at 2.
  walk(s);
  EXPECT_NE(s.error(), nullptr);
}

TEST(RequiredOptionalScorer, optional_scores_add_only_where_it_matches) {
  // Required documents 1, 2 and 3 score 1 each, and the optional 0.5 is added only on 2. The
  // optional document 5 never appears, because it is not required.
  RequiredOptionalScorer s(scored({1, 2, 3}, {1.0F, 1.0F, 1.0F}), scored({2, 5}, {0.5F, 0.5F}), ScoreCombiner::Sum);
  std::vector<Score> scores;
  for (DocId d = s.doc(); d != TERMINATED; d = s.advance()) scores.push_back(s.score());
  EXPECT_EQ(scores, (std::vector<Score>{1.0F, 1.5F, 1.0F}));
}

// Top-K by score with ties to the earlier document, as a collector keeps
// them: the callback answers the K-th best score once K are held.
class TopK {
 public:
  explicit TopK(std::size_t k) : k_(k) {}
  // Re-sorts every held hit by descending score, with ties going to the smaller document, then
  // drops the worst once more than k are held. Until k are held it returns minus infinity, so no
  // document can fall below it. With k = 2 after (doc 1, 0.5) and (doc 2, 0.7), it returns 0.5,
  // and a later (doc 3, 0.5) sorts after doc 1 and is popped.
  Score offer(DocId doc, Score score) {
    hits_.emplace_back(score, doc);
    std::sort(hits_.begin(), hits_.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    if (hits_.size() > k_) hits_.pop_back();
    return hits_.size() == k_ ? hits_.back().first : -std::numeric_limits<Score>::infinity();
  }
  const std::vector<std::pair<Score, DocId>>& hits() const { return hits_; }

 private:
  std::size_t k_;
  std::vector<std::pair<Score, DocId>> hits_;
};

// Every document with its score, summed in clause order: the exhaustive
// answer, fully sorted, cut at k.
std::vector<std::pair<Score, DocId>> exhaustive_top(const std::vector<testing::ListPostings>& terms, std::size_t k) {
  // Sums each document's scores term by term in the given order. The exact float equality checked
  // below depends on adding in this same order.
  std::map<DocId, Score> sums;
  for (const auto& t : terms) {
    for (std::size_t i = 0; i < t.docs.size(); ++i) sums[t.docs[i]] += t.scores[i];
  }
  std::vector<std::pair<Score, DocId>> all;
  // The map yields documents in ascending order. Since every document appears once, the comparator
  // orders all entries fully, with no ties left unsettled.
  for (const auto& [d, s] : sums) all.emplace_back(s, d);
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  if (all.size() > k) all.resize(k);
  return all;
}

TEST(BlockWand, pruned_top_k_equals_the_exhaustive_top_k) {
  // A fixed seed makes any failing round repeatable. Rounds cycle through 1 to 4 terms and block
  // lengths 1, 4, ..., 19, so each combination is exercised.
  std::mt19937 rng(20261214);
  for (int round = 0; round < 60; ++round) {
    const std::size_t num_terms = 1 + round % 4;
    const std::size_t block_len = 1 + static_cast<std::size_t>(round % 7) * 3;
    std::vector<testing::ListPostings> terms;
    for (std::size_t t = 0; t < num_terms; ++t) {
      // The third argument grows with the term index, so the terms of one round differ in how many
      // documents they hold.
      terms.push_back(testing::random_postings(rng, 600, 0.05 + 0.1 * static_cast<double>(t)));
    }
    // k = 1000 exceeds the 600-document range, so the whole match set is collected. With offset 3
    // the collector holds k + 3 hits and the first three ranks are left uncompared, while the
    // sizes must still match.
    for (const std::size_t k : {1u, 2u, 5u, 10u, 40u, 1000u}) {
      for (const std::size_t offset : {0u, 3u}) {
        SCOPED_TRACE(::testing::Message() << "round " << round << " k " << k << " offset " << offset);
        TopK top(k + offset);
        const auto cb = [&](DocId d, Score s) { return top.offer(d, s); };
        // One term goes through the single-scorer block walk, several through block_wand, both
        // starting from a threshold of minus infinity.
        if (num_terms == 1) {
          BlockListScorer s(terms[0].docs, terms[0].scores, block_len);
          ASSERT_TRUE(for_each_above_threshold_by_blocks(-std::numeric_limits<Score>::infinity(), s, cb));
        } else {
          Scorers scorers;
          for (const auto& t : terms) scorers.push_back(std::make_unique<BlockListScorer>(t.docs, t.scores, block_len));
          ASSERT_TRUE(block_wand(std::move(scorers), -std::numeric_limits<Score>::infinity(), cb));
        }
        const auto expected = exhaustive_top(terms, k + offset);
        ASSERT_EQ(top.hits().size(), expected.size());
        for (std::size_t i = offset; i < expected.size(); ++i) {
          EXPECT_EQ(top.hits()[i].second, expected[i].second) << i;
          EXPECT_EQ(top.hits()[i].first, expected[i].first) << i;  // exactly
        }
      }
    }
  }
}

TEST(BlockWand, nothing_beats_a_threshold_above_every_score) {
  Scorers scorers;
  // The highest possible sum is 1 + 1 = 2 on even documents. A threshold of 2.0 therefore leaves
  // nothing strictly above it, and the callback is never called.
  scorers.push_back(std::make_unique<BlockListScorer>(upto(50), std::vector<Score>(50, 1.0F), 8));
  scorers.push_back(std::make_unique<BlockListScorer>(upto(50, 2), std::vector<Score>(25, 1.0F), 8));
  int calls = 0;
  ASSERT_TRUE(block_wand(std::move(scorers), 2.0F, [&](DocId, Score s) {
    ++calls;
    return s;
  }));
  EXPECT_EQ(calls, 0);
  BlockListScorer single(upto(50), std::vector<Score>(50, 1.0F), 8);
  // A block whose bound equals the threshold is read; equal scores are not reported.
  ASSERT_TRUE(for_each_above_threshold_by_blocks(1.0F, single, [&](DocId, Score s) {
    ++calls;
    return s;
  }));
  EXPECT_EQ(calls, 0);
}

TEST(BlockWand, every_document_once_below_all_scores_in_order) {
  std::mt19937 rng(7);
  std::vector<testing::ListPostings> terms;
  for (int t = 0; t < 3; ++t) terms.push_back(testing::random_postings(rng, 300, 0.2));
  Scorers scorers;
  for (const auto& t : terms) scorers.push_back(std::make_unique<BlockListScorer>(t.docs, t.scores, 5));
  std::vector<std::pair<DocId, Score>> seen;
  // The callback keeps returning a threshold of -1, below all scores, so nothing is pruned. Each
  // document must be reported once, in ascending order, with its exact clause-order sum.
  ASSERT_TRUE(block_wand(std::move(scorers), -1.0F, [&](DocId d, Score s) {
    seen.emplace_back(d, s);
    return -1.0F;
  }));
  std::map<DocId, Score> sums;
  for (const auto& t : terms) {
    for (std::size_t i = 0; i < t.docs.size(); ++i) sums[t.docs[i]] += t.scores[i];
  }
  ASSERT_EQ(seen.size(), sums.size());
  std::size_t i = 0;
  for (const auto& [d, s] : sums) {
    EXPECT_EQ(seen[i].first, d);
    EXPECT_EQ(seen[i].second, s);
    ++i;
  }
}

TEST(BlockWand, a_damaged_scorer_fails_the_walk) {
  Scorers scorers;
  scorers.push_back(std::make_unique<DamagedListScorer>(upto(30), 5));
  scorers.push_back(std::make_unique<ListScorer>(upto(30, 3)));
  // The first scorer is damaged at 5. The walk as a whole fails with a DataCorruption error
  // instead of silently skipping the damaged part.
  auto r = block_wand(std::move(scorers), -1.0F, [](DocId, Score) { return -1.0F; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::DataCorruption);
}

}  // namespace
}  // namespace sorvik
