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

}  // namespace
}  // namespace orvel::core::rpc
