#include "core/src/grpc/memory_budget.h"

#include <gtest/gtest.h>

namespace orvel::core::rpc {
namespace {

constexpr std::size_t kMiB = 1u << 20;

TEST(MemoryBudget, greedy_holders_leave_the_last_eighth_to_small_ones) {
  MemoryBudget budget(64 * kMiB);  // 8 MiB of it kept for small holders
  BudgetAccount greedy(budget);
  while (greedy.try_charge(kMiB)) {
  }
  EXPECT_EQ(budget.used(), 56 * kMiB);
  // A new holder still gets up to the small-holder size, no more.
  BudgetAccount fresh(budget);
  EXPECT_TRUE(fresh.try_charge(MemoryBudget::kSmallHolderBytes));
  EXPECT_FALSE(fresh.try_charge(1));
  BudgetAccount other(budget);
  EXPECT_TRUE(other.try_charge(4 * kMiB));
  EXPECT_FALSE(other.try_charge(1));
  BudgetAccount third(budget);
  EXPECT_FALSE(third.try_charge(1));  // all 64 MiB are taken
  EXPECT_EQ(budget.used(), 64 * kMiB);
}

TEST(MemoryBudget, forced_charges_count_and_everything_comes_back) {
  MemoryBudget budget(16 * kMiB);
  {
    BudgetAccount answers(budget);
    answers.charge(20 * kMiB);  // produced already: past the limit
    BudgetAccount fresh(budget);
    EXPECT_FALSE(fresh.try_charge(1));
    answers.release(20 * kMiB);
    EXPECT_TRUE(fresh.try_charge(kMiB));
    answers.charge(3);
  }
  EXPECT_EQ(budget.used(), 0u);
  BudgetAccount big(budget);
  EXPECT_FALSE(big.try_charge(17 * kMiB));  // never more than the whole budget
  EXPECT_FALSE(big.try_charge(SIZE_MAX));
}

TEST(MemoryBudget, notes_once_when_the_use_falls_from_a_large_peak) {
  // Limit 16 MiB: a peak counts from 4 MiB; the fall is to 512 KiB.
  struct Case {
    const char* name;
    std::size_t peak;
    std::size_t left;  // still held after the release
    bool fallen;
  };
  const Case cases[] = {
      {"large peak, all released", 8 * kMiB, 0, true},
      {"large peak, 512 KiB left", 8 * kMiB, kMiB / 2, true},
      {"large peak, more than 512 KiB left", 8 * kMiB, kMiB / 2 + 1, false},
      {"small peak, all released", 4 * kMiB - 1, 0, false},
  };
  for (const auto& c : cases) {
    MemoryBudget budget(16 * kMiB);
    BudgetAccount account(budget);
    ASSERT_TRUE(account.try_charge(c.peak)) << c.name;
    account.release(c.peak - c.left);
    EXPECT_EQ(budget.take_fallen(), c.fallen) << c.name;
    EXPECT_FALSE(budget.take_fallen()) << c.name;  // once
  }
}

TEST(MemoryBudget, a_fall_is_noted_again_only_after_a_new_large_peak) {
  MemoryBudget budget(16 * kMiB);
  BudgetAccount account(budget);
  account.charge(8 * kMiB);
  account.release(8 * kMiB);
  EXPECT_TRUE(budget.take_fallen());
  // Small work after the fall: nothing to give back.
  account.charge(kMiB);
  account.release(kMiB);
  EXPECT_FALSE(budget.take_fallen());
  // A new peak, from several holders, and its fall.
  BudgetAccount other(budget);
  ASSERT_TRUE(account.try_charge(3 * kMiB));
  ASSERT_TRUE(other.try_charge(3 * kMiB));
  account.release(3 * kMiB);
  EXPECT_FALSE(budget.take_fallen());  // half of the peak still held
  other.release(2 * kMiB);
  EXPECT_FALSE(budget.take_fallen());  // a sixth: other holders are still busy
  other.release(kMiB);
  EXPECT_TRUE(budget.take_fallen());
}

}  // namespace
}  // namespace orvel::core::rpc
