#include "core/src/storage/index/index_tasks.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "core/src/runtime/runtime.h"
#include "core/src/runtime/tracked.h"
#include "core/src/storage/db/search_rows.h"
#include "core/src/storage/index/search_index.h"
#include "search/src/query/term_query.h"

namespace orvel::core::storage::index {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

asio::awaitable<void> pause(std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor, period);
  co_await timer.async_wait(asio::use_awaitable);
}

// A store and an open index in a scratch application directory, with the
// index's sink installed, run on a small runtime.
class IndexTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PENDING_INDEX_CHANGES = 0;
    auto opened = db::open_local_store(base::Result<std::filesystem::path>(tmp_.path()));
    ASSERT_TRUE(opened) << opened.error().chain_text();
    store_ = std::make_shared<db::LocalStore>(std::move(*opened));
    auto fresh = open_search_index((tmp_.path() / "search_index").string(), {});
    ASSERT_TRUE(fresh) << fresh.error().chain_text();
    install_search_tasks();
    index_ = load_search_index();
  }
  void TearDown() override {
    db::SEARCH_TASKS.store(nullptr);
    SEARCH_INDEX.store(nullptr);
    index_.reset();
  }

  // Runs the body on the runtime; the commit loop and the tasks end with it.
  template <class Body>
  void run(Body body) {
    Runtime runtime(2);
    auto main = [&]() -> asio::awaitable<base::Status> {
      co_await body();
      co_await wait_in_flight(2s);
      co_return base::Status{};
    };
    ASSERT_TRUE(runtime.block_on(main()));
  }

  // Counted on the index opened last (shutdown takes it out of its slot).
  std::uint64_t count(const sorvik::Term& term) {
    auto n = sorvik::TermQuery(term, sorvik::RecordOption::Basic).count(*index_->reader.searcher());
    EXPECT_TRUE(n.has_value());
    return n.value_or(0);
  }
  std::uint64_t count_id(std::int64_t id) { return count(id_term(index_->fields, id)); }
  std::uint64_t count_thread(std::int64_t id) { return count(thread_id_term(index_->fields, id)); }

  void sql(const std::string& text) { ASSERT_TRUE(store_->execute(text)); }
  void add_thread_row(std::int32_t id) {
    sql("INSERT INTO threads (id, forum_id, user_hash, name, title, content, published_at, img, ext, admin, "
        "sage, hide, content_hash, reply_count, cached_at, fresh, indexed) VALUES (" +
        std::to_string(id) + ", 1, 'op', '', '', '你好世界', '2024-03-05 21:07:09', '', '', 0, 0, 0, 0, 0, '', 1, 0)");
  }
  void add_reply_row(std::int32_t id, std::int32_t thread_id) {
    sql("INSERT INTO replies (id, thread_id, page_num, user_hash, name, title, content, content_hash, "
        "published_at, img, ext, admin, sage, hide, indexed) VALUES (" +
        std::to_string(id) + ", " + std::to_string(thread_id) + ", 1, 'u', '', '', '回复', 0, '', '', '', 0, 0, 0, 0)");
  }
  bool thread_marked(std::int32_t id) {
    auto row = db::load_thread(*store_, id);
    return row && *row && (*row)->indexed;
  }
  bool reply_marked(std::int32_t id) {
    auto rows = db::load_all_replies(*store_);
    if (!rows) return false;
    for (const auto& r : *rows) {
      if (r.id == id) return r.indexed;
    }
    return false;
  }

  static SearchPost post(std::string doc_type, std::int32_t id, std::int32_t thread_id, std::string content) {
    return SearchPost{std::move(doc_type), id, thread_id, "u", "", "", std::move(content), 0};
  }

  base::testing::TempDir tmp_;
  StoreHandle store_;
  std::shared_ptr<const SearchIndex> index_;
};

TEST_F(IndexTasksTest, archived_post_is_searchable_within_a_second_and_marked_after_its_commit) {
  add_thread_row(100);
  add_reply_row(101, 100);
  run([&]() -> asio::awaitable<void> {
    set_loop_handle([store = store_](LoopControl control) { return periodic_index_commit(store, control); });
    const auto start = Clock::now();
    // What the archive does once its rows are committed.
    db::start_index_post(post("thread", 100, 100, "你好世界"), db::kLabelNewThread);
    db::start_index_post(post("reply", 101, 100, "回复"), db::kLabelNewReply);
    while (count_id(101) == 0 && Clock::now() - start < 1s) co_await pause(10ms);
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(count_id(100), 1u);
    while (!(thread_marked(100) && reply_marked(101)) && Clock::now() - start < 2s) co_await pause(10ms);
    EXPECT_TRUE(thread_marked(100));
    EXPECT_TRUE(reply_marked(101));
  });
}

TEST_F(IndexTasksTest, nothing_is_marked_before_its_commit_and_shutdown_commits_what_is_pending) {
  add_thread_row(100);
  run([&]() -> asio::awaitable<void> {
    // No commit loop: the change stays pending.
    EXPECT_TRUE(co_await index_post_document(post("thread", 100, 100, "你好"), false));
    EXPECT_TRUE(co_await index_post_document(post("thread", 100, 100, "你好 again"), false));
    EXPECT_EQ(PENDING_INDEX_CHANGES.load(), 2u);
    EXPECT_EQ(count_id(100), 0u);
    EXPECT_FALSE(thread_marked(100));
    co_await final_index_commit(store_, 1s);
    EXPECT_EQ(PENDING_INDEX_CHANGES.load(), 0u);
    // Indexed twice before one commit: one document.
    EXPECT_EQ(count_id(100), 1u);
    EXPECT_TRUE(thread_marked(100));
    EXPECT_FALSE(load_search_index());  // released while the process can still log
  });
}

TEST_F(IndexTasksTest, busy_writer_keeps_the_changes_pending) {
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await index_post_document(post("reply", 7, 1, "x"), false));
    auto index = load_search_index();
    {
      auto held = co_await index->writer_lock.acquire();
      EXPECT_EQ(co_await commit_pending_changes(store_), CommitOutcome::Busy);
      EXPECT_EQ(PENDING_INDEX_CHANGES.load(), 1u);
    }
    EXPECT_EQ(co_await commit_pending_changes(store_), CommitOutcome::Committed);
    EXPECT_EQ(co_await commit_pending_changes(store_), CommitOutcome::Nothing);
    EXPECT_EQ(count_id(7), 1u);
  });
}

TEST_F(IndexTasksTest, own_post_is_committed_before_its_task_ends) {
  models::db::MyPost row;
  row.local_id = 7;
  row.user_hash = "me";
  row.content = "自己的";
  run([&]() -> asio::awaitable<void> {
    co_await index_my_post_task(row);
    EXPECT_EQ(count_id(-7), 1u);
    EXPECT_EQ(PENDING_INDEX_CHANGES.load(), 0u);
  });
}

TEST_F(IndexTasksTest, deletes_reach_a_post_or_a_whole_thread) {
  run([&]() -> asio::awaitable<void> {
    for (const auto& p : {post("thread", 100, 100, "a"), post("reply", 101, 100, "b"), post("reply", 102, 100, "c"),
                          post("my_post", -3, 100, "d"), post("thread", 200, 200, "e")}) {
      EXPECT_TRUE(co_await index_post_document(p, false));
    }
    co_await delete_post_task(101);
    EXPECT_EQ(co_await commit_pending_changes(store_), CommitOutcome::Committed);
    EXPECT_EQ(count_id(101), 0u);
    EXPECT_EQ(count_thread(100), 3u);
    co_await delete_thread_posts_task(100);
    EXPECT_EQ(co_await commit_pending_changes(store_), CommitOutcome::Committed);
    EXPECT_EQ(count_thread(100), 0u);  // the own post filed under it too
    EXPECT_EQ(count_id(200), 1u);
  });
}

TEST_F(IndexTasksTest, read_only_index_changes_nothing) {
  // A second open while this one holds the writer gets a read-only index.
  auto writable = load_search_index();
  ASSERT_TRUE(open_search_index((tmp_.path() / "search_index").string(), {}));
  index_ = load_search_index();
  ASSERT_FALSE(index_->writable);
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await index_post_document(post("thread", 5, 5, "x"), true));
    co_await delete_post_task(5);
    EXPECT_EQ(PENDING_INDEX_CHANGES.load(), 0u);
    EXPECT_EQ(count_id(5), 0u);
  });
}

}  // namespace
}  // namespace orvel::core::storage::index
