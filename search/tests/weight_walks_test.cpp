/*
 * Tests the query weight walk helpers against in-memory list scorers: buffered walks, pruning by a
 * rising threshold, match counting with and without an alive set, propagation of corruption
 * errors, and seek_above. Each case builds a fresh ListScorer or DamagedListScorer before every
 * walk. Corruption is checked with several cut points so that failures before, inside and after
 * the first full buffer all surface as errors.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "search/src/query/weight.h"
#include "search/tests/list_scorer.h"

namespace sorvik {
namespace {

using testing::DamagedListScorer;
using testing::ListScorer;

// Returns the ids 0 to n-1 in order, so range(3) is {0, 1, 2} and range(0) is empty.
std::vector<DocId> range(DocId n) {
  std::vector<DocId> docs(n);
  std::iota(docs.begin(), docs.end(), 0);
  return docs;
}

TEST(WeightWalks, buffers_hold_64_ids_and_the_last_is_short) {
  struct Case {
    DocId matches;
    std::vector<std::size_t> buffers;
  };
  // 130 matches give two full buffers of 64 and then 2. 128 matches end with an empty buffer of
  // size 0, and no matches still give one empty call, so the final call is always made.
  for (const Case& c : {Case{130, {64, 64, 2}}, Case{128, {64, 64, 0}}, Case{0, {0}}, Case{5, {5}}}) {
    SCOPED_TRACE(c.matches);
    ListScorer scorer(range(c.matches));
    std::vector<std::size_t> sizes;
    std::vector<DocId> seen;
    ASSERT_TRUE(for_each_buffered(scorer, [&](std::span<const DocId> ids) {
      sizes.push_back(ids.size());
      seen.insert(seen.end(), ids.begin(), ids.end());
    }));
    EXPECT_EQ(sizes, c.buffers);
    // Joined in order, the buffers must equal every id, so no id is lost or repeated at a buffer
    // boundary.
    EXPECT_EQ(seen, range(c.matches));
  }
}

TEST(WeightWalks, pruning_reports_only_scores_strictly_above_the_threshold) {
  struct Case {
    const char* name;
    Score threshold;
    Score raise_to;  // what the callback answers; NaN: keep the threshold
    std::vector<DocId> reported;
  };
  const std::vector<DocId> docs = {1, 2, 3, 4, 5};
  const std::vector<Score> scores = {1.0F, 2.0F, 2.0F, 3.0F, 1.5F};
  // Tracing the third case: doc 1 scores 1.0, above 0.5, so it is reported and the bar rises to
  // 2.0. Docs 2 and 3 are equal to the bar, doc 4 at 3.0 is above it, and doc 5 at 1.5 is not,
  // which gives {1, 4}.
  const Case cases[] = {
      {"equal is not above", 2.0F, 2.0F, {4}},
      {"below everything", 0.0F, 0.0F, {1, 2, 3, 4, 5}},
      {"the callback raises the bar", 0.5F, 2.0F, {1, 4}},
      {"at the best score", 3.0F, 3.0F, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListScorer scorer(docs, scores);
    std::vector<DocId> reported;
    ASSERT_TRUE(for_each_above_threshold(c.threshold, scorer, [&](DocId doc, Score) {
      reported.push_back(doc);
      return c.raise_to;
    }));
    EXPECT_EQ(reported, c.reported);
  }
}

TEST(WeightWalks, counting_leaves_out_what_the_alive_set_lacks) {
  ListScorer all({0, 3, 5, 9});
  EXPECT_EQ(*count_matches(all, std::nullopt), 4u);
  BitSet alive = BitSet::full(10);
  alive.remove(3);
  alive.remove(4);
  ListScorer some({0, 3, 5, 9});
  // Removing 3 and 4 from the alive set drops only doc 3, because 4 never matched, so 4 - 1 = 3.
  EXPECT_EQ(*count_matches(some, alive), 3u);
}

// A cursor stopped by damaged data must fail every walk with the engine's
// corruption error, never end it quietly with fewer documents.
TEST(WeightWalks, a_damaged_cursor_fails_the_walk_instead_of_ending_it) {
  const std::string text = "Data corrupted: 'Data corruption: Corrupted postings: block cut short.'";
  auto expect_corruption = [&](const auto& result) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), EngineError::Kind::DataCorruption);
    EXPECT_EQ(result.error().display(), text);
  };
  // sound is how many documents the cursor delivers before it stops on damage. 70 lies past the
  // first full buffer of 64.
  for (const std::size_t sound : {std::size_t{0}, std::size_t{3}, std::size_t{70}}) {
    SCOPED_TRACE(sound);
    {
      DamagedListScorer scorer(range(100), sound);
      std::size_t seen = 0;
      expect_corruption(for_each_scored(scorer, [&](DocId, Score) { ++seen; }));
      EXPECT_EQ(seen, sound);
    }
    {
      DamagedListScorer scorer(range(100), sound);
      std::size_t calls = 0;
      // With 70 sound documents, 70 / 64 = 1 full buffer is handed over; with 0 or 3, none is.
      expect_corruption(for_each_buffered(scorer, [&](std::span<const DocId>) { ++calls; }));
      EXPECT_EQ(calls, sound / 64);  // the short last buffer is never handed over
    }
    {
      DamagedListScorer scorer(range(100), sound);
      expect_corruption(for_each_above_threshold(0.0F, scorer, [](DocId, Score s) { return s; }));
    }
    {
      DamagedListScorer scorer(range(100), sound);
      expect_corruption(count_matches(scorer, std::nullopt));
    }
    {
      DamagedListScorer scorer(range(100), sound);
      // The error must come back both with no alive set and with a full one.
      expect_corruption(count_matches(scorer, BitSet::full(100)));
    }
  }
  // Sound all the way: no error.
  DamagedListScorer whole(range(10), 10);
  // All 10 documents are sound, so the damage is never reached and the count succeeds.
  EXPECT_TRUE(count_matches(whole, std::nullopt));
}

TEST(WeightWalks, seek_above_without_block_bounds_is_a_seek_under_the_scorer_bound) {
  // The scorer's best score is 4.0. seek_above acts as an ordinary seek while the threshold is
  // below it, and returns TERMINATED once the threshold reaches it.
  ListScorer scorer({2, 5, 9}, {1.0F, 4.0F, 2.0F});
  EXPECT_EQ(scorer.seek_above(3, 3.9F), 5u);  // 4 could beat 3.9
  EXPECT_EQ(scorer.seek_above(6, 4.0F), TERMINATED);  // nothing left can beat the best score
}

}  // namespace
}  // namespace sorvik
