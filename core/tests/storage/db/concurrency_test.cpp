#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/src/models/db/models.h"
#include "core/tests/storage/db/store_fixture.h"

namespace orvel::core::storage::db {
namespace {

using models::db::Reply;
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
  // The query and the write sit in one write transaction, so racing writers on one id must end
  // with a single row.
  auto tx = store.begin(TransactionMode::kWrite);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto found = exec_query(*tx, select_all<Reply>().filter(path_eq_i32(path<&Reply::id>(), id)));
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->empty()) {
    auto insert = Reply::create_statement();
    // For example, id 10 gets thread_id 3 and content_hash 10.
    insert.id(id).thread_id(id % 7).page_num(page).user_hash("u").name("").title("").content("c");
    insert.content_hash(id).published_at("p").img("").ext("").admin(false).sage(false).hide(false);
    if (auto r = exec_insert<Reply>(*tx, std::move(insert)); !r)
      return std::unexpected(std::move(r.error()));
  } else {
    models::db::ReplyUpdate update(found->front());
    // The update keeps the stored row and changes page and content, e.g. page 3 and "c3".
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
        // Ids are 0, 2, …, 148 on even rounds, shared by all writers, and 100000 × (w + 1) + i on
        // odd rounds, private to each writer.
        if (auto st = upsert_reply(mine, id, static_cast<std::uint32_t>(w)); !st) {
          // Only the thread whose increment returned 0 records its error text.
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
  // 75 shared plus 4 × 75 private ids gives 375 rows.
  EXPECT_EQ(*count, static_cast<std::uint64_t>(kRounds / 2 + kWriters * kRounds / 2));
  EXPECT_LE(store().pool().open_connections(), store().pool().max_connections());
}

TEST_F(ConcurrencyTest, EveryPooledConnectionHasTheSettings) {
  std::vector<PooledConnection> held;
  // Holding each connection keeps it out of the pool, so the three checked differ.
  for (int i = 0; i < 3; ++i) {
    auto conn = store().pool().acquire();
    ASSERT_TRUE(conn) << conn.error().chain_text();
    held.push_back(std::move(*conn));
  }
  for (auto& conn : held) {
    // synchronous 1 is SQLite's NORMAL level.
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

}  // namespace
}  // namespace orvel::core::storage::db
