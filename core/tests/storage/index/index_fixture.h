// A store and an open post index in a scratch application directory, with
// the index's sink installed, and a small runtime to run tasks on.
#pragma once

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/testing/temp_dir.h"
#include "core/src/runtime/runtime.h"
#include "core/src/runtime/tracked.h"
#include "core/src/storage/db/search_rows.h"
#include "core/src/storage/index/index_tasks.h"
#include "core/src/storage/index/search_index.h"
#include "search/src/query/term_query.h"

namespace orvel::core::storage::index::testing {

// Waits on a timer bound to the coroutine's own executor, so polling loops in the tests yield to
// other tasks instead of blocking a worker.
inline asio::awaitable<void> pause(std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor, period);
  co_await timer.async_wait(asio::use_awaitable);
}

class IndexStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pending-change counter is process-wide, and tests assert exact values such as 2 or 203,
    // so each test starts it from zero.
    PENDING_INDEX_CHANGES = 0;
    auto opened = db::open_local_store(base::Result<std::filesystem::path>(tmp_.path()));
    ASSERT_TRUE(opened) << opened.error().chain_text();
    store_ = std::make_shared<db::LocalStore>(std::move(*opened));
    // The opened index is not kept here; it is fetched back through load_search_index below, after
    // the task sink is installed.
    auto fresh = open_search_index(dir(), {});
    ASSERT_TRUE(fresh) << fresh.error().chain_text();
    install_search_tasks();
    index_ = load_search_index();
  }
  void TearDown() override {
    // Clears both process-wide slots so the next test's SetUp starts without this test's index or
    // sink.
    db::SEARCH_TASKS.store(nullptr);
    SEARCH_INDEX.store(nullptr);
    index_.reset();
  }

  std::string dir() const { return (tmp_.path() / "search_index").string(); }

  // Runs the body on the runtime; the commit loop and the tasks end with it.
  // With one worker, tasks start in the order they were spawned.
  template <class Body>
  void run(Body body, unsigned workers = 2) {
    // A fresh runtime per call: anything spawned on it, such as the commit loop, stops when it
    // goes out of scope at the end of run.
    Runtime runtime(workers);
    auto main = [&]() -> asio::awaitable<base::Status> {
      co_await body();
      // Gives spawned tasks up to two seconds to finish before the runtime is torn down.
      co_await wait_in_flight(std::chrono::seconds(2));
      co_return base::Status{};
    };
    ASSERT_TRUE(runtime.block_on(main()));
  }

  // Counted on the index opened last (shutdown takes it out of its slot).
  std::uint64_t count(const sorvik::Term& term) {
    // Each call takes a new searcher from the reader, so it sees only what has been committed so
    // far; an error counts as 0 after the failed expectation.
    auto n = sorvik::TermQuery(term, sorvik::RecordOption::Basic).count(*index_->reader.searcher());
    EXPECT_TRUE(n.has_value());
    return n.value_or(0);
  }
  std::uint64_t count_id(std::int64_t id) { return count(id_term(index_->fields, id)); }
  std::uint64_t count_thread(std::int64_t id) { return count(thread_id_term(index_->fields, id)); }

  void sql(const std::string& text) { ASSERT_TRUE(store_->execute(text)); }
  void add_thread_row(std::int32_t id, int indexed = 0) {
    // Rows go in with the indexed flag given by the caller (clear by default), so tests can watch
    // a commit set it.
    sql("INSERT INTO threads (id, forum_id, user_hash, name, title, content, published_at, img, ext, admin, "
        "sage, hide, content_hash, reply_count, cached_at, fresh, indexed) VALUES (" +
        std::to_string(id) + ", 1, 'op', '', '', '你好世界', '2024-03-05 21:07:09', '', '', 0, 0, 0, 0, 0, '', 1, " +
        std::to_string(indexed) + ")");
  }
  void add_reply_row(std::int32_t id, std::int32_t thread_id, int indexed = 0) {
    sql("INSERT INTO replies (id, thread_id, page_num, user_hash, name, title, content, content_hash, "
        "published_at, img, ext, admin, sage, hide, indexed) VALUES (" +
        std::to_string(id) + ", " + std::to_string(thread_id) + ", 1, 'u', '', '', '回复', 0, '', '', '', 0, 0, 0, " +
        std::to_string(indexed) + ")");
  }
  bool thread_marked(std::int32_t id) {
    auto row = db::load_thread(*store_, id);
    // False both when the load fails and when no thread has that id.
    return row && *row && (*row)->indexed;
  }
  bool reply_marked(std::int32_t id) {
    auto all = db::load_all_replies(*store_);
    if (!all) return false;
    for (const auto& r : *all) {
      // Linear scan over every reply; an id that is absent reads as unmarked.
      if (r.id == id) return r.indexed;
    }
    return false;
  }
  // Threads and replies whose flag is still clear.
  std::size_t unmarked() {
    auto threads = db::load_unindexed_threads(*store_);
    auto replies = db::load_unindexed_replies(*store_);
    EXPECT_TRUE(threads && replies);
    return threads->size() + replies->size();
  }

  static SearchPost post(DocKind kind, std::int32_t id, std::int32_t thread_id, std::string content) {
    // Fixed author "u" with empty name and title; only kind, ids and content vary between test
    // posts.
    return SearchPost{kind, id, thread_id, "u", "", "", std::move(content), 0};
  }

  base::testing::TempDir tmp_;
  StoreHandle store_;
  std::shared_ptr<const SearchIndex> index_;
};

}  // namespace orvel::core::storage::index::testing
