#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <thread>

#include "core/src/models/db/models.h"
#include "core/tests/storage/store_fixture.h"

namespace orvel::core::storage::db {
namespace {

using models::db::Reply;
using sql::Connection;
using sql::ConnectionPool;
using sql::default_pool_size;
using sql::exec_count;
using sql::exec_insert;
using sql::exec_query;
using sql::exec_update;
using sql::kBusyTimeoutMs;
using sql::path;
using sql::path_eq_i32;
using sql::PooledConnection;
using sql::select_all;
using testing::StoreTest;

class ConcurrencyTest : public StoreTest {};

// One archive-like write: look the reply up, then insert or update it, in a
// write transaction.
base::Status upsert_reply(LocalStore& store, std::int32_t id, std::uint32_t page) {
  // The lookup and the insert or update share one write transaction. This is what lets writers
  // racing on a shared id end with one row instead of a failure, as the test below demands. Any
  // failing step returns early without reaching commit.
  auto tx = store.begin(TransactionMode::kWrite);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto found = exec_query(*tx, select_all<Reply>().filter(path_eq_i32(path<&Reply::id>(), id)));
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->empty()) {
    auto insert = Reply::create_statement();
    // Filler values come from the id: for example, id 10 gets thread_id 10 % 7 = 3 and
    // content_hash 10.
    insert.id(id).thread_id(id % 7).page_num(page).user_hash("u").name("").title("").content("c");
    insert.content_hash(id).published_at("p").img("").ext("").admin(false).sage(false).hide(false);
    if (auto r = exec_insert<Reply>(*tx, std::move(insert)); !r)
      return std::unexpected(std::move(r.error()));
  } else {
    // Starts from the row just read and changes only page and content: writer 2 writes page 2 and
    // content "c2".
    models::db::ReplyUpdate update(found->front());
    update.page_num(page).content("c" + std::to_string(page));
    if (auto st = exec_update(*tx, std::move(update)); !st) return st;
  }
  return tx->commit();
}

TEST_F(ConcurrencyTest, WritersThroughThePoolNeverSeeBusyInsideATransaction) {
  constexpr int kWriters = 4;
  constexpr int kRounds = 150;
  std::atomic<int> failures{0};
  std::string first_failure;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      LocalStore mine = store();  // clones share the pool
      for (int i = 0; i < kRounds; ++i) {
        // Writers overlap on half of the ids, so both paths race.
        const std::int32_t id = (i % 2 == 0) ? i : 100000 * (w + 1) + i;
        // Even rounds use ids 0, 2, …, 148, shared by every writer. Odd rounds use a range of
        // their own per writer: writer 1, round 3 gives 200003.
        if (auto st = upsert_reply(mine, id, static_cast<std::uint32_t>(w)); !st) {
          // The post-increment returns the old value, so exactly one thread sees 0 and stores its
          // error text for the final message.
          if (failures++ == 0) {
            std::lock_guard lock(mu);
            first_failure = st.error().chain_text();
          }
        }
        // A reader between the writes.
        if (!exec_count(mine, select_all<Reply>())) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  auto count = exec_count(store(), select_all<Reply>());
  ASSERT_TRUE(count);
  // 75 shared ids plus 4 writers × 75 private ids: 150 / 2 + 4 × 150 / 2 = 375 rows. A lost or
  // duplicated upsert changes the count.
  EXPECT_EQ(*count, static_cast<std::uint64_t>(kRounds / 2 + kWriters * kRounds / 2));
  EXPECT_LE(store().pool().open_connections(), store().pool().max_connections());
}

TEST_F(ConcurrencyTest, EveryPooledConnectionHasTheSettings) {
  // Holding every connection in held keeps any of them from going back before the next acquire, so
  // three distinct connections are checked.
  std::vector<PooledConnection> held;
  for (int i = 0; i < 3; ++i) {
    auto conn = store().pool().acquire();
    ASSERT_TRUE(conn) << conn.error().chain_text();
    held.push_back(std::move(*conn));
  }
  for (auto& conn : held) {
    // synchronous 1 is SQLite's NORMAL level; busy_timeout must match the pool's kBusyTimeoutMs.
    for (const auto& [pragma, expected] : {std::pair{"PRAGMA synchronous", 1},
                                           {"PRAGMA foreign_keys", 1},
                                           {"PRAGMA busy_timeout", kBusyTimeoutMs}}) {
      auto rows = conn->fetch_all(pragma);
      ASSERT_TRUE(rows);
      ASSERT_FALSE(rows->empty());
      EXPECT_EQ(std::get<std::int64_t>(rows->front().front()), expected) << pragma;
    }
    auto mode = conn->fetch_all("PRAGMA journal_mode");
    ASSERT_TRUE(mode);
    EXPECT_EQ(std::get<std::string>(mode->front().front()), "wal");
  }
}

TEST(ConnectionPoolTest, WaitsForAReturnedConnectionAtTheLimit) {
  testing::TempDir dir;
  // A limit of one connection, so the waiter below can be served only by the first connection's
  // return.
  auto pool = ConnectionPool::open(dir.path() / "data.db", 1);
  ASSERT_TRUE(pool);
  std::optional<PooledConnection> first;
  {
    auto c = (*pool)->acquire();
    ASSERT_TRUE(c);
    first.emplace(std::move(*c));
  }
  // Compared with what the waiter gets, to show the same connection is lent again rather than a
  // new one opened.
  Connection* lent = &**first;
  std::atomic<bool> got{false};
  Connection* second = nullptr;
  std::thread waiter([&] {
    auto c = (*pool)->acquire();
    // An assertion failing here only ends the thread's lambda.
    ASSERT_TRUE(c);
    second = &**c;
    got = true;
  });
  // After 50 ms the waiter must still be blocked in acquire.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  // A transaction left open by its holder is rolled back on return.
  ASSERT_TRUE((*first)->execute_batch("BEGIN; CREATE TABLE t (x);"));
  // Returning the connection is what wakes the waiter.
  first.reset();
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(second, lent);
  EXPECT_EQ((*pool)->open_connections(), 1u);
  // The waiter's connection went back when its lambda ended. Autocommit being on and the table
  // being absent show the open BEGIN and CREATE TABLE were rolled back on return.
  auto c = (*pool)->acquire();
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->autocommit());
  EXPECT_FALSE((*c)->execute_batch("SELECT * FROM t"));
}

// The pool follows the processors the process may run on, not the
// machine's count.
TEST(ConnectionPoolTest, DefaultSizeIsTwiceTheProcessorsOfTheAffinity) {
  cpu_set_t all;
  // pid 0 names the calling thread; CPU_COUNT counts the processors it may run on.
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const auto available = static_cast<std::size_t>(CPU_COUNT(&all));
  // For example, an affinity of 8 processors gives 16.
  EXPECT_EQ(default_pool_size(), 2 * available);
  if (available < 2) GTEST_SKIP() << "a single processor: nothing to narrow";
  cpu_set_t one;
  CPU_ZERO(&one);
  // Keeps only the lowest-numbered allowed processor.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const std::size_t narrowed = default_pool_size();
  // The affinity is restored before checking, so a failed expectation cannot leave the thread
  // pinned. One processor gives 2 × 1 = 2.
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(narrowed, 2u);
}

}  // namespace
}  // namespace orvel::core::storage::db
