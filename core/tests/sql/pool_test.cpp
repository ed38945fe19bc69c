/*
 * Tests the SQL connection pool against a database file in a temporary directory. One test fills a
 * pool whose limit is one and shows that a second acquire on another thread blocks until the first
 * connection is returned. It then checks that the waiter gets that same connection, with its open
 * transaction rolled back. The other test compares default_pool_size with the processors of the
 * scheduler affinity, narrows the affinity to one processor, and restores it.
 */
#include "core/src/sql/pool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "base/processors.h"
#include "base/testing/temp_dir.h"

namespace orvel::core::sql {
namespace {

TEST(ConnectionPoolTest, WaitsForAReturnedConnectionAtTheLimit) {
  base::testing::TempDir dir("orvel-sql");
  // A limit of one, so the connection lent to `first` is the only one the waiter can ever get.
  auto pool = ConnectionPool::open(dir.path() / "data.db", 1);
  ASSERT_TRUE(pool);
  std::optional<PooledConnection> first;
  {
    auto c = (*pool)->acquire();
    ASSERT_TRUE(c);
    first.emplace(std::move(*c));
  }
  Connection* lent = &**first;
  std::atomic<bool> got{false};
  Connection* second = nullptr;
  std::thread waiter([&] {
    auto c = (*pool)->acquire();
    ASSERT_TRUE(c);
    second = &**c;
    got = true;
  });
  // After 50 ms the waiter should still be blocked; this shows only that it has not returned yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  // A transaction left open by its holder is rolled back on return.
  ASSERT_TRUE((*first)->execute_batch("BEGIN; CREATE TABLE t (x);"));
  // Destroying the PooledConnection hands it back to the pool, and that is what wakes the waiter.
  first.reset();
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(second, lent);
  EXPECT_EQ((*pool)->open_connections(), 1u);
  auto c = (*pool)->acquire();
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->autocommit());
  // Fails because the CREATE TABLE ran inside the transaction that was rolled back on return.
  EXPECT_FALSE((*c)->execute_batch("SELECT * FROM t"));
}

// The pool follows the processors the process may run on (its affinity,
// and a cgroup quota below it), not the machine's count.
TEST(ConnectionPoolTest, DefaultSizeIsTwiceTheProcessorsOfTheAffinity) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const auto available = static_cast<std::size_t>(CPU_COUNT(&all));
  EXPECT_LE(default_pool_size(), 2 * available);
  EXPECT_EQ(default_pool_size(), 2 * base::available_processors());
  if (available < 2) GTEST_SKIP() << "a single processor: nothing to narrow";
  cpu_set_t one;
  CPU_ZERO(&one);
  // Copies only the lowest-numbered processor of the current set into `one`.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const std::size_t narrowed = default_pool_size();
  // Restored before the check, so a failing expectation cannot leave the test process on one
  // processor.
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(narrowed, 2u);
}

}  // namespace
}  // namespace orvel::core::sql
