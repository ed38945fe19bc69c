#include "base/memory_trim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace orvel::base {
namespace {

// Each step: work counted, or a reset (a give-back that started), and
// whether that add asks for a give-back.
struct Step {
  std::uint64_t amount;
  bool reset;
  bool asks;
};

TEST(WorkSinceGiveBack, AsksOncePerThresholdOfWorkCountedSinceTheLastGiveBack) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"one piece at the threshold", {{100, false, true}}},
      {"one piece far over it asks once", {{1'000'000, false, true}, {1, false, false}}},
      {"small pieces add up", {{40, false, false}, {40, false, false}, {40, false, true}}},
      {"the count starts again after asking", {{150, false, true}, {60, false, false}, {40, false, true}}},
      {"a give-back covers what was counted", {{90, false, false}, {0, true, false}, {90, false, false}}},
      {"nothing counted asks nothing", {{0, false, false}, {99, false, false}, {0, false, false}}},
      {"a count that would overflow asks", {{99, false, false}, {UINT64_MAX, false, true}, {1, false, false}}},
  };
  for (const auto& c : cases) {
    WorkSinceGiveBack work(100);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      if (step.reset) {
        work.reset();
        continue;
      }
      EXPECT_EQ(work.add(step.amount), step.asks) << c.name << ", step " << i;
    }
  }
}

// Counted from many threads at once, no work is lost and none counted
// twice: one give-back per whole threshold of it.
TEST(WorkSinceGiveBack, ThreadsCountingTogetherAskOncePerThreshold) {
  constexpr int kThreads = 8;
  constexpr int kAddsEach = 20'000;
  WorkSinceGiveBack work(1'000);
  std::atomic<int> asks{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kAddsEach; ++i) {
        if (work.add(1)) asks.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(asks.load(), kThreads * kAddsEach / 1'000);
}

}  // namespace
}  // namespace orvel::base
