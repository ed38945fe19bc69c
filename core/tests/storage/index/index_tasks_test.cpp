#include "core/src/storage/index/index_tasks.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "core/tests/storage/index/index_fixture.h"
#include "core/src/runtime/run_blocking.h"
#include "core/src/runtime/runtime.h"
#include "core/src/runtime/tracked.h"
#include "core/src/storage/db/search_rows.h"
#include "core/src/storage/index/search_index.h"
#include "search/src/indexer/segment_updater.h"
#include "search/src/query/term_query.h"

namespace orvel::core::storage::index {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using testing::pause;

using IndexTasksTest = testing::IndexStoreTest;

// The commit loop makes a post searchable in about half a second (the post
// index benchmark measures it); the bounds here only keep a loaded machine
// from failing the test.
TEST_F(IndexTasksTest, archived_post_becomes_searchable_by_itself_and_is_marked_after_its_commit) {
  add_thread_row(100);
  add_reply_row(101, 100);
  run([&]() -> asio::awaitable<void> {
    set_loop_handle([store = store_](LoopControl control) { return periodic_index_commit(store, control); });
    const auto start = Clock::now();
    // What the archive does once its rows are committed.
    db::start_index_post(post(DocKind::Thread, 100, 100, "你好世界"), db::kLabelNewThread);
    db::start_index_post(post(DocKind::Reply, 101, 100, "回复"), db::kLabelNewReply);
    while (count_id(101) == 0 && Clock::now() - start < 15s) co_await pause(10ms);
    EXPECT_EQ(count_id(101), 1u);
    EXPECT_EQ(count_id(100), 1u);
    while (!(thread_marked(100) && reply_marked(101)) && Clock::now() - start < 15s) co_await pause(10ms);
    EXPECT_TRUE(thread_marked(100));
    EXPECT_TRUE(reply_marked(101));
  });
}

// The loop commits at once and then rests a full period between commits.
// A driven pause stands in for the clock: the test sees the period the loop
// asks for and what each tick committed, without waiting for either.
TEST_F(IndexTasksTest, commit_loop_commits_at_once_then_once_every_500_ms) {
  add_thread_row(100);
  add_thread_row(200);
  run([&]() -> asio::awaitable<void> {
    {
      SearchPost p = post(DocKind::Thread, 100, 100, "你好");
      EXPECT_TRUE(co_await index_post_document(std::move(p), false));
    }
    std::vector<std::chrono::milliseconds> periods;
    auto tick = [&](std::chrono::milliseconds period) -> asio::awaitable<bool> {
      periods.push_back(period);
      if (periods.size() == 1) {
        // The first commit came before any pause; the next change waits for
        // the next tick.
        EXPECT_EQ(count_id(100), 1u);
        EXPECT_TRUE(thread_marked(100));
        SearchPost p = post(DocKind::Thread, 200, 200, "世界");
        EXPECT_TRUE(co_await index_post_document(std::move(p), false));
        EXPECT_EQ(count_id(200), 0u);
        co_return true;
      }
      EXPECT_EQ(count_id(200), 1u);
      EXPECT_TRUE(thread_marked(200));
      co_return false;
    };
    auto looping = periodic_index_commit(store_, LoopControl(tick));
    co_await std::move(looping);
    EXPECT_EQ(periods, (std::vector<std::chrono::milliseconds>{500ms, 500ms}));
    EXPECT_EQ(PENDING_INDEX_CHANGES.load(), 0u);
  });
}

TEST_F(IndexTasksTest, nothing_is_marked_before_its_commit_and_shutdown_commits_what_is_pending) {
  add_thread_row(100);
  run([&]() -> asio::awaitable<void> {
    // No commit loop: the change stays pending.
    {
      SearchPost p = post(DocKind::Thread, 100, 100, "你好");
      EXPECT_TRUE(co_await index_post_document(std::move(p), false));
    }
    {
      SearchPost p = post(DocKind::Thread, 100, 100, "你好 again");
      EXPECT_TRUE(co_await index_post_document(std::move(p), false));
    }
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
    {
      SearchPost p = post(DocKind::Reply, 7, 1, "x");
      EXPECT_TRUE(co_await index_post_document(std::move(p), false));
    }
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
    const std::vector<SearchPost> posts = {post(DocKind::Thread, 100, 100, "a"), post(DocKind::Reply, 101, 100, "b"),
                                           post(DocKind::Reply, 102, 100, "c"), post(DocKind::MyPost, -3, 100, "d"),
                                           post(DocKind::Thread, 200, 200, "e")};
    for (const auto& p : posts) {
      SearchPost copy = p;
      EXPECT_TRUE(co_await index_post_document(std::move(copy), false));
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

TEST_F(IndexTasksTest, changes_in_flight_together_reach_the_writer_in_arrival_order) {
  add_thread_row(1);
  run(
      [&]() -> asio::awaitable<void> {
        // All queued while the first holds the writer; applied in one go.
        for (std::int32_t id = 2; id <= 200; ++id) spawn_tracked(index_post_task("t", post(DocKind::Reply, id, 1, "内容")));
        spawn_tracked(delete_post_task(7));    // after its addition: gone
        spawn_tracked(delete_post_task(300));  // before its addition: kept
        spawn_tracked(index_post_task("t", post(DocKind::Reply, 300, 1, "后来")));
        spawn_tracked(index_post_task("t", post(DocKind::Thread, 1, 1, "主贴")));
        co_await wait_no_tasks_in_flight();
        EXPECT_EQ(PENDING_INDEX_CHANGES.load(), 203u);
        EXPECT_EQ(co_await commit_pending_changes(store_), CommitOutcome::Committed);
      },
      /*workers=*/1);
  EXPECT_EQ(count_id(7), 0u);
  EXPECT_EQ(count_id(300), 1u);
  EXPECT_EQ(count_thread(1), 200u);  // 1..200 without 7, with 300
  EXPECT_TRUE(thread_marked(1));
  EXPECT_EQ(PENDING_INDEX_CHANGES.load(), 0u);
}

// Waits (on the loop) until the process has run more give-backs than
// `before`, for at most a minute.
asio::awaitable<bool> given_back_since(std::uint64_t before) {
  const auto start = Clock::now();
  while (memory_give_backs() <= before && Clock::now() - start < 60s) co_await pause(10ms);
  co_return memory_give_backs() > before;
}

// The allocator keeps what a large commit freed; the commit asks for it to
// go back, and the blocking pool does it.
TEST_F(IndexTasksTest, a_large_commit_gives_memory_back) {
  std::vector<SearchPost> posts;
  for (std::int32_t id = 1; id <= static_cast<std::int32_t>(kGiveBackAfterDocuments); ++id) {
    posts.push_back(post(DocKind::Reply, id, 1, "回复"));
  }
  run([&]() -> asio::awaitable<void> {
    const std::uint64_t before = memory_give_backs();
    EXPECT_TRUE(co_await index_post_documents(std::move(posts), true));
    EXPECT_TRUE(co_await given_back_since(before));
  });
  EXPECT_EQ(count_thread(1), kGiveBackAfterDocuments);
}

// A merge the engine starts by itself, long after the commits that fed it,
// gives back what it freed too.
TEST_F(IndexTasksTest, a_large_merge_gives_memory_back) {
  sorvik::IndexWriter& writer = *index_->writer;
  // Straight through the engine: its commits count for nothing here.
  for (std::int32_t half : {0, 1}) {
    for (std::uint64_t i = 0; i < kGiveBackAfterDocuments / 2; ++i) {
      const auto id = static_cast<std::int32_t>(half * kGiveBackAfterDocuments + i + 1);
      ASSERT_TRUE(writer.add_document(build_post_search_document(index_->fields, post(DocKind::Reply, id, 1, "回复"))));
    }
    ASSERT_TRUE(writer.commit());
  }
  sorvik::SegmentUpdater& updater = writer.segment_updater();
  std::vector<sorvik::SegmentId> ids;
  for (const auto& segment : updater.load_meta()->segments) ids.push_back(segment->segment_id);
  run([&]() -> asio::awaitable<void> {
    const std::uint64_t before = memory_give_backs();
    auto merge = [&] { return updater.start_merge(updater.track_merge_operation(updater.load_meta()->opstamp, ids)).wait(); };
    auto merged = co_await run_blocking(std::move(merge));
    EXPECT_TRUE(merged && *merged);
    EXPECT_TRUE(co_await given_back_since(before));
  });
}

TEST_F(IndexTasksTest, read_only_index_changes_nothing) {
  // A second open while this one holds the writer gets a read-only index.
  auto writable = load_search_index();
  ASSERT_TRUE(open_search_index((tmp_.path() / "search_index").string(), {}));
  index_ = load_search_index();
  ASSERT_FALSE(index_->writable);
  run([&]() -> asio::awaitable<void> {
    {
      SearchPost p = post(DocKind::Thread, 5, 5, "x");
      EXPECT_TRUE(co_await index_post_document(std::move(p), true));
    }
    co_await delete_post_task(5);
    EXPECT_EQ(PENDING_INDEX_CHANGES.load(), 0u);
    EXPECT_EQ(count_id(5), 0u);
  });
}

}  // namespace
}  // namespace orvel::core::storage::index
