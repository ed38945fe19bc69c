#include <gtest/gtest.h>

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
  TrackedInventory<int> inv;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&inv, t] {
      for (int i = 0; i < 500; ++i) {
        auto h = inv.track(t * 1000 + i);
        for (const auto& listed : inv.list()) EXPECT_GE(*listed, 0);
      }
    });
  }
  for (auto& th : threads) th.join();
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
