#include "base/slot.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace orvel::base {
namespace {

TEST(Slot, SnapshotSurvivesReplacement) {
  Slot<std::string> slot(std::make_shared<const std::string>("first"));
  auto before = slot.load();
  slot.store(std::make_shared<const std::string>("second"));
  EXPECT_EQ(*before, "first");
  EXPECT_EQ(*slot.load(), "second");
  auto old = slot.exchange(nullptr);
  EXPECT_EQ(*old, "second");
  EXPECT_EQ(slot.load(), nullptr);
}

TEST(Slot, ConcurrentReadersSeeWholeValues) {
  struct Pair {
    int a, b;
  };
  Slot<Pair> slot(std::make_shared<const Pair>(Pair{0, 0}));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        auto p = slot.load();
        if (p->a != p->b) ++torn;
      }
    });
  }
  for (int i = 1; i < 5000; ++i) slot.store(std::make_shared<const Pair>(Pair{i, i}));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace orvel::base
