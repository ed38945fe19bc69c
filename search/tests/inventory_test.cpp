#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "search/src/index/inventory.h"

namespace sorvik {
namespace {

std::vector<int> values(const std::vector<Tracked<int>>& handles) {
  std::vector<int> out;
  for (const auto& h : handles) out.push_back(*h);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TrackedInventory, lists_only_values_still_held) {
  TrackedInventory<int> inv;
  auto a = inv.track(1);
  std::optional<Tracked<int>> b = inv.track(2);
  auto b_copy = *b;
  EXPECT_EQ(values(inv.list()), (std::vector<int>{1, 2}));
  b.reset();
  EXPECT_EQ(values(inv.list()), (std::vector<int>{1, 2}));  // a copy still holds it
  {
    auto gone = std::move(b_copy);
  }
  EXPECT_EQ(values(inv.list()), (std::vector<int>{1}));
  auto listed = inv.list();
  EXPECT_TRUE(listed[0].same_object(a));
}

TEST(TrackedInventory, sweeps_dead_entries_lazily) {
  TrackedInventory<int> inv;
  std::vector<Tracked<int>> held;
  for (int i = 0; i < 4; ++i) held.push_back(inv.track(i));
  EXPECT_EQ(inv.entry_count(), 4u);
  held.erase(held.begin(), held.begin() + 2);  // two dead of four: the next lock sweeps
  EXPECT_EQ(inv.entry_count(), 4u);
  EXPECT_EQ(values(inv.list()), (std::vector<int>{2, 3}));
  EXPECT_EQ(inv.entry_count(), 2u);
  held.clear();
  EXPECT_TRUE(inv.list().empty());
  EXPECT_EQ(inv.entry_count(), 0u);
}

TEST(TrackedInventory, handles_outlive_their_inventory) {
  std::optional<Tracked<std::string>> handle;
  {
    TrackedInventory<std::string> inv;
    handle = inv.track("segment");
  }
  EXPECT_EQ(**handle, "segment");
}

TEST(TrackedInventory, concurrent_track_list_and_release) {
  // Thread t tracks t * kStride + i for i = 0, 1, ..., holding one value at a
  // time, and announces i before tracking it. A list taken meanwhile holds
  // the lister's own value, once, and only values some thread has
  // announced by the time the list is back (older values may still live in
  // another thread's list): a list that lost a living entry, or handed out
  // a value nobody tracked, breaks one of these. When all are gone, nothing
  // is listed.
  constexpr int kThreads = 4, kRounds = 2000, kStride = 10000;
  TrackedInventory<int> inv;
  std::atomic<int> announced[kThreads];
  for (auto& a : announced) a = -1;
  std::atomic<int> faults = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds && faults == 0; ++i) {
        announced[t] = i;
        auto h = inv.track(t * kStride + i);
        const auto listed = inv.list();
        int own = 0;
        for (const auto& l : listed) {
          const int u = *l / kStride, j = *l % kStride;
          if (*l < 0 || u >= kThreads || j > announced[u].load()) {
            ++faults;
            ADD_FAILURE() << "thread " << t << " listed " << *l << ", which nobody tracked";
          }
          own += l.same_object(h);
        }
        if (own != 1) {
          ++faults;
          ADD_FAILURE() << "thread " << t << " found its own value " << *h << " " << own << " times";
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_TRUE(inv.list().empty());
}

}  // namespace
}  // namespace sorvik

#include "search/src/indexer/merge_operation.h"

namespace sorvik {
namespace {

TEST(MergeInventory, names_each_segment_of_living_merges_once) {
  MergeInventory inv;
  const SegmentId a = *SegmentId::parse("0a1b2c3d4e5f60718293a4b5c6d7e8f9");
  const SegmentId b = *SegmentId::parse("ffeeddccbbaa99887766554433221100");
  auto first = inv.track({1, {a, b}});
  std::optional<MergeOperation> second = inv.track({2, {a}});
  EXPECT_EQ(inv.segments_in_merge().size(), 2u);
  auto held = inv.track({3, {b}});
  {
    auto finished = inv.track({4, {SegmentId::generate_random()}});
  }
  EXPECT_EQ(inv.segments_in_merge().size(), 2u);
  second.reset();
  EXPECT_TRUE(inv.segments_in_merge().contains(a));
}

}  // namespace
}  // namespace sorvik
