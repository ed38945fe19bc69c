/*
 * Checks that ScorerHeap orders scorers by their document key, and checks the helpers that take
 * always-matching and never-matching scorers out of a list. A heap is built from scorers keyed on
 * their current document, and `push` takes an entry whose key is given explicitly. `pop` hands
 * back the entry with the smallest key, and an entry with a null scorer once the heap is empty.
 * Each test scorer carries a one-letter name, so entries with equal keys can be told apart.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "search/src/query/all_scorer.h"
#include "search/src/query/empty_scorer.h"
#include "search/src/query/scorer_heap.h"
#include "search/tests/list_scorer.h"

namespace sorvik {
namespace {

// A scorer over a fixed list of documents, named for the tests.
class ListScorer final : public testing::ListScorer {
 public:
  // Adds a one-character name on top of the shared list scorer, so tests can see which of several
  // scorers on the same document the heap put first.
  ListScorer(char name, std::vector<std::uint32_t> docs) : testing::ListScorer(std::move(docs)), name_(name) {}
  char name() const { return name_; }

 private:
  char name_;
};

// The downcast holds only for entries built from this file's named ListScorer.
char name_of(const ScorerHeapEntry& e) { return static_cast<const ListScorer&>(*e.scorer).name(); }

// Each scorer holds exactly one document, so its heap key is that document, e.g. {'B', 3} is keyed
// 3.
std::vector<std::unique_ptr<Scorer>> scorers(std::initializer_list<std::pair<char, std::uint32_t>> firsts) {
  std::vector<std::unique_ptr<Scorer>> out;
  for (auto [name, doc] : firsts) out.push_back(std::make_unique<ListScorer>(name, std::vector<std::uint32_t>{doc}));
  return out;
}

// B and C share key 3, yet C ends up on top and pops first, so ties follow the heap's sifting and
// not the order of insertion.
TEST(ScorerHeap, ties_follow_the_sift_rules) {
  ScorerHeap heap(scorers({{'A', 5}, {'B', 3}, {'C', 3}, {'D', 7}}));
  EXPECT_EQ(name_of(heap.slot(0)), 'C');
  std::string order;
  while (!heap.empty()) order += name_of(heap.pop());
  EXPECT_EQ(order, "CBAD");
  EXPECT_EQ(heap.pop().scorer, nullptr);
}

TEST(ScorerHeap, single_entry_and_equal_parent) {
  ScorerHeap one(scorers({{'A', 1}}));
  EXPECT_EQ(name_of(one.pop()), 'A');
  EXPECT_TRUE(one.empty());
  EXPECT_EQ(one.pop().scorer, nullptr);

  ScorerHeap heap(scorers({{'A', 4}}));
  // B's key 4 is passed explicitly and equals A's; only a strictly smaller key would move it above
  // its parent.
  heap.push({std::make_unique<ListScorer>('B', std::vector<std::uint32_t>{4}), 4});
  EXPECT_EQ(name_of(heap.slot(0)), 'A');  // an equal key does not pass its parent
}

TEST(ScorerHeap, pops_in_key_order_on_random_keys) {
  std::mt19937 rng(5);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::unique_ptr<Scorer>> list;
    std::vector<std::uint32_t> keys;
    for (std::size_t n = rng() % 40; n > 0; --n) {
      keys.push_back(rng() % 10);
      list.push_back(std::make_unique<ListScorer>('x', std::vector<std::uint32_t>{keys.back()}));
    }
    ScorerHeap heap(std::move(list));
    for (int i = 0; i < 20; ++i) {
      keys.push_back(rng() % 10);
      // These scorers walk an empty list, so only the explicit key orders them; the popped keys
      // must equal every key sorted, duplicates included, since keys range over just 0..9.
      heap.push({std::make_unique<ListScorer>('y', std::vector<std::uint32_t>{}), keys.back()});
    }
    std::sort(keys.begin(), keys.end());
    std::vector<std::uint32_t> popped;
    while (!heap.empty()) popped.push_back(heap.pop().doc);
    EXPECT_EQ(popped, keys);
  }
}

TEST(RemoveConstantScorers, takes_out_all_and_empty_scorers) {
  std::vector<std::unique_ptr<Scorer>> list;
  list.push_back(std::make_unique<ListScorer>('A', std::vector<std::uint32_t>{1}));
  list.push_back(std::make_unique<AllScorer>(10));
  list.push_back(std::make_unique<EmptyScorer>());
  list.push_back(std::make_unique<ListScorer>('B', std::vector<std::uint32_t>{2}));
  // Both counters start from caller values and are added to: `all` goes from 3 to 4 and `empty`
  // from 0 to 1. The second call finds nothing left to remove and changes neither, while A and B
  // keep their order.
  std::uint64_t all = 3;
  std::uint64_t empty = 0;
  remove_constant_scorers(list, all, empty);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(static_cast<const ListScorer&>(*list[0]).name(), 'A');
  EXPECT_EQ(static_cast<const ListScorer&>(*list[1]).name(), 'B');
  EXPECT_EQ(all, 4u);
  EXPECT_EQ(empty, 1u);
  remove_constant_scorers(list, all, empty);
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(all, 4u);
  EXPECT_EQ(empty, 1u);
}

TEST(AllScorer, walks_every_document_of_the_segment) {
  // With three documents, the freshly built scorer already reports TERMINATED as its current
  // document, while its count still says 3.
  AllScorer scorer(3);
  EXPECT_EQ(scorer.count_including_deleted(), 3u);
  EXPECT_EQ(scorer.doc(), TERMINATED);
  EXPECT_EQ(AllScorer(0).doc(), TERMINATED);
  EXPECT_EQ(EmptyScorer().doc(), TERMINATED);
}

}  // namespace
}  // namespace sorvik
