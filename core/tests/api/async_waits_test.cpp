// Waits that end on another runtime thread while they are still being set
// up: the request gate under contention, and work under a deadline that is
// already due.
#include "core/src/runtime/semaphore.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <atomic>
#include <thread>

#include "core/src/api/deadline.h"
#include "core/src/runtime/runtime.h"

namespace orvel::core::testing {
namespace {

using Clock = Semaphore::Clock;

// Tasks on every runtime thread take turns at a gate of one, each waiting
// with a deadline: far off for some (they are always granted), about due
// for others (granted or timed out, whichever comes first). Every grant
// and every time-out lands while its waiter may still be being queued.
TEST(Semaphore, contended_waiters_with_deadlines_get_a_permit_or_nothing_and_every_permit_comes_back) {
  // Like the process's own gates, it outlives the deadline timers of the
  // waiters it granted, which fire after the test.
  static Semaphore gate(1);
  constexpr int kTasks = 8;
  constexpr int kRounds = 600;
  std::atomic<int> done{0};
  std::atomic<int> granted{0};
  std::atomic<int> refused_far{0};
  for (int t = 0; t < kTasks; ++t) {
    const bool near = t % 2 == 1;
    asio::co_spawn(current_runtime().executor(), [&, near]() -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        const auto deadline = Clock::now() + (near ? std::chrono::microseconds(50) : std::chrono::seconds(60));
        auto permit = co_await gate.acquire(deadline);
        if (permit) ++granted;
        else if (!near) ++refused_far;
      }
      ++done;
    }, asio::detached);
  }
  // The patience bound only keeps a broken build from hanging.
  for (int i = 0; i < 6000 && done < kTasks; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(done, kTasks);
  EXPECT_GE(granted, kTasks / 2 * kRounds);
  EXPECT_EQ(refused_far, 0);
  EXPECT_EQ(gate.available(), 1u);
  EXPECT_EQ(gate.waiting(), 0u);
}

// The deadline passes at once (or is already past), so the waiter resumes
// on another thread while the work is being handed to its own task; the
// work still runs to its end, its late result dropped.
TEST(AwaitWithDeadline, a_due_deadline_ends_the_wait_and_the_work_still_runs) {
  constexpr int kTasks = 8;
  constexpr int kRounds = 300;
  std::atomic<int> done{0};
  std::atomic<int> works_run{0};
  std::atomic<int> results{0};
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(current_runtime().executor(), [&, t]() -> asio::awaitable<void> {
      auto executor = current_runtime().executor();
      for (int i = 0; i < kRounds; ++i) {
        auto work = [](std::atomic<int>& runs) -> asio::awaitable<int> {
          ++runs;
          co_return 7;
        }(works_run);
        const auto deadline = Clock::now() - std::chrono::milliseconds(t % 2);
        auto outcome = co_await api::await_with_deadline(executor, std::move(work), deadline);
        if (outcome) {
          EXPECT_EQ(*outcome, 7);
          ++results;
        }
      }
      ++done;
    }, asio::detached);
  }
  for (int i = 0; i < 6000 && (done < kTasks || works_run < kTasks * kRounds); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(done, kTasks);
  EXPECT_EQ(works_run, kTasks * kRounds);
  EXPECT_LE(results, kTasks * kRounds);
}

}  // namespace
}  // namespace orvel::core::testing
