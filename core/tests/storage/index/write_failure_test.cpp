// The post index when its folder stops taking writes for a while (a full
// disk, a folder made read-only) and then recovers: no acknowledged post may
// end up missing from search, in the same process or after a restart.
//
// The index runs on the engine's faulty directory over the real folder; a
// "restart" drops it and opens the folder as the service does at start-up.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "core/src/storage/db/search_tasks.h"
#include "core/src/storage/index/rebuild.h"
#include "core/src/storage/index/tokenizers.h"
#include "core/tests/storage/index/index_fixture.h"
#include "search/src/directory/mmap_directory.h"
#include "search/tests/memory_directory.h"

namespace orvel::core::storage::index {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Clock = std::chrono::steady_clock;
using testing::pause;

class IndexWriteFailureTest : public testing::IndexStoreTest {
 protected:
  void SetUp() override {
    REBUILD_STATUS.store(nullptr);
    IndexStoreTest::SetUp();
  }

  // Puts the open index on a faulty directory over its folder: the steps
  // of `kinds` fail while an outage lasts.
  void open_on_faulty_directory(unsigned kinds) {
    SEARCH_INDEX.store(nullptr);
    index_.reset();
    auto folder = sorvik::MmapDirectory::open(dir());
    ASSERT_TRUE(folder);
    auto faulty = std::make_unique<sorvik::testing::FaultyDirectory>(
        std::make_unique<sorvik::MmapDirectory>(std::move(*folder)), 0, kinds);
    faulty_ = faulty.get();
    auto opened = sorvik::Index::open(std::move(faulty));
    ASSERT_TRUE(opened) << opened.error().display();
    sorvik::TokenizerManager tokenizers = opened->tokenizers();
    register_search_tokenizers(tokenizers, {});
    auto writer = opened->writer_with_budget(kWriterMemoryBudget);
    ASSERT_TRUE(writer) << writer.error().display();
    auto reader = opened->reader_builder().build();
    ASSERT_TRUE(reader) << reader.error().display();
    SEARCH_INDEX.store(std::make_shared<const SearchIndex>(std::move(*opened), std::move(*reader),
                                                           build_search_schema(), std::move(*writer), dir()));
    index_ = load_search_index();
    adopt_own_posts_marker(dir());
  }

  // The service's next start on the same folder: the index opened from
  // disk, then its catch-up and one commit.
  void restart() {
    SEARCH_INDEX.store(nullptr);
    index_.reset();
    faulty_ = nullptr;
    auto fresh = open_search_index(dir(), {});
    ASSERT_TRUE(fresh) << fresh.error().chain_text();
    EXPECT_FALSE(*fresh);
    index_ = load_search_index();
    run([&]() -> asio::awaitable<void> {
      co_await index_catch_up_task(store_);
      (void)co_await commit_pending_changes(store_);
    });
  }

  void add_my_post_row(std::int32_t local_id, const std::string& content) {
    sql("INSERT INTO my_posts (local_id, post_id, thread_id, page_num, post_type, forum_id, user_hash, content, "
        "published_at, img, ext) VALUES (" +
        std::to_string(local_id) + ", NULL, NULL, 1, 'reply', NULL, 'me', '" + content + "', '', '', '')");
  }
  // The own post add_my_post_row stores, as the store hands it on.
  static models::db::MyPost my_post(std::int32_t local_id, const std::string& content) {
    models::db::MyPost row;
    row.local_id = local_id;
    row.post_type = "reply";
    row.user_hash = "me";
    row.content = content;
    return row;
  }
  // What the store does once it wrote an own post.
  void own_post_written(std::int32_t local_id, const std::string& content) {
    add_my_post_row(local_id, content);
    db::start_index_my_post(my_post(local_id, content));
  }
  // What the archive does once it stored a thread.
  void thread_archived(std::int32_t id) {
    add_thread_row(id);
    db::start_index_post(post(DocKind::Thread, id, id, "你好世界"), db::kLabelNewThread);
  }

  bool own_marker() const { return fs::exists(fs::path(dir()) / kMyPostsMarker); }

  sorvik::testing::FaultyDirectory* faulty_ = nullptr;
};

// A commit that failed lost what its failing worker held; the rows and own
// posts behind it must be indexed again once writes work, and stay findable
// after a restart without a manual rebuild.
TEST_F(IndexWriteFailureTest, posts_written_during_an_outage_are_all_found_after_recovery_and_restart) {
  open_on_faulty_directory(sorvik::testing::kFaultAnyStep);
  run([&]() -> asio::awaitable<void> {
    set_loop_handle([store = store_](LoopControl control) { return periodic_index_commit(store, control); });
    for (std::int32_t id = 1; id <= 3; ++id) thread_archived(id);
    own_post_written(1, "自己的一");
    auto start = Clock::now();
    while (unmarked() != 0 && Clock::now() - start < 15s) co_await pause(10ms);
    EXPECT_EQ(unmarked(), 0u);

    faulty_->set_outage(true);
    for (std::int32_t id = 10; id <= 20; ++id) thread_archived(id);
    own_post_written(2, "自己的二");
    own_post_written(3, "自己的三");
    start = Clock::now();
    while (last_commit_error().empty() && Clock::now() - start < 15s) co_await pause(10ms);
    EXPECT_NE(last_commit_error(), "");  // what GetSearchIndexStatus shows
    co_await wait_no_tasks_in_flight();
    EXPECT_TRUE(own_marker());

    faulty_->set_outage(false);
    start = Clock::now();
    while ((unmarked() != 0 || own_marker() || !last_commit_error().empty()) && Clock::now() - start < 15s) {
      co_await pause(10ms);
    }
    EXPECT_EQ(unmarked(), 0u);
    EXPECT_FALSE(own_marker());
    EXPECT_EQ(last_commit_error(), "");
  });
  // In this process...
  for (std::int64_t id : {1, 2, 3, 10, 15, 20, -1, -2, -3}) EXPECT_EQ(count_id(id), 1u) << id;
  // ...and after a restart.
  restart();
  for (std::int64_t id = 1; id <= 3; ++id) EXPECT_EQ(count_id(id), 1u) << id;
  for (std::int64_t id = 10; id <= 20; ++id) EXPECT_EQ(count_id(id), 1u) << id;
  for (std::int64_t id : {-1, -2, -3}) EXPECT_EQ(count_id(id), 1u) << id;
}

// A process that ends while the outage lasts: the flags stay clear and the
// marker stays, so the next start indexes what the failed commits lost.
TEST_F(IndexWriteFailureTest, posts_lost_by_failed_commits_are_indexed_at_the_next_start) {
  open_on_faulty_directory(sorvik::testing::kFaultAnyStep);
  run([&]() -> asio::awaitable<void> {
    thread_archived(1);
    co_await wait_no_tasks_in_flight();
    EXPECT_EQ(co_await commit_pending_changes(store_), CommitOutcome::Committed);
    faulty_->set_outage(true);
    for (std::int32_t id = 10; id <= 12; ++id) thread_archived(id);
    own_post_written(5, "自己的五");
    co_await wait_no_tasks_in_flight();
    EXPECT_EQ(co_await commit_pending_changes(store_), CommitOutcome::Failed);
    faulty_->set_outage(false);
  });
  EXPECT_EQ(unmarked(), 3u);
  EXPECT_TRUE(own_marker());
  restart();
  for (std::int64_t id : {1, 10, 11, 12, -5}) EXPECT_EQ(count_id(id), 1u) << id;
  EXPECT_EQ(unmarked(), 0u);
  EXPECT_FALSE(own_marker());
}

// An own post already in the index is indexed again (given its thread, say)
// and that commit is lost: the index still holds as many own posts as the
// store, so only the record of the loss can start its catch-up.
TEST_F(IndexWriteFailureTest, an_own_post_indexed_again_whose_commit_failed_is_caught_up_though_the_counts_agree) {
  open_on_faulty_directory(sorvik::testing::kFaultAnyStep);
  run([&]() -> asio::awaitable<void> {
    own_post_written(1, "自己的一");
    co_await wait_no_tasks_in_flight();
    faulty_->set_outage(true);
    sql("UPDATE my_posts SET thread_id = 777 WHERE local_id = 1");
    models::db::MyPost row = my_post(1, "自己的一");
    row.thread_id = 777;
    db::start_index_my_post(row);
    co_await wait_no_tasks_in_flight();
    faulty_->set_outage(false);
  });
  ASSERT_EQ(count_id(-1), 1u);  // the document of before: the counts agree
  ASSERT_EQ(count_thread(777), 0u);
  EXPECT_TRUE(own_posts_catch_up_due());
  EXPECT_TRUE(own_marker());
  run([&]() -> asio::awaitable<void> { co_await index_catch_up_task(store_); });
  EXPECT_EQ(count_id(-1), 1u);
  EXPECT_EQ(count_thread(777), 1u);
  EXPECT_FALSE(own_posts_catch_up_due());
  EXPECT_FALSE(own_marker());
}

// Emptying the index and filling it again is one commit: when that commit
// fails, the writer goes back to the last one, and nothing of the old index
// is lost, now or after a restart.
TEST_F(IndexWriteFailureTest, a_rebuild_whose_commit_fails_leaves_the_earlier_documents_searchable) {
  // Segment files cannot be written; meta.json still can.
  open_on_faulty_directory(sorvik::testing::kFaultWrite);
  for (std::int32_t id = 1; id <= 5; ++id) add_thread_row(id);
  add_my_post_row(1, "自己的");
  run([&]() -> asio::awaitable<void> {
    for (std::int32_t id = 1; id <= 5; ++id) {
      SearchPost p = post(DocKind::Thread, id, id, "你好世界");
      EXPECT_TRUE(co_await index_post_document(std::move(p), false));
    }
    EXPECT_EQ(co_await commit_pending_changes(store_), CommitOutcome::Committed);
    faulty_->set_outage(true);
    auto rebuilt = co_await rebuild_search_index(store_);
    EXPECT_FALSE(rebuilt);
    faulty_->set_outage(false);
    // The next commit publishes nothing of the failed rebuild.
    add_thread_row(6);
    SearchPost later = post(DocKind::Thread, 6, 6, "你好世界");
    EXPECT_TRUE(co_await index_post_document(std::move(later), false));
    EXPECT_EQ(co_await commit_pending_changes(store_), CommitOutcome::Committed);
  });
  ASSERT_TRUE(REBUILD_STATUS.load());
  EXPECT_FALSE(REBUILD_STATUS.load()->success);
  for (std::int64_t id = 1; id <= 6; ++id) EXPECT_EQ(count_id(id), 1u) << id;
  EXPECT_FALSE(fs::exists(fs::path(dir()) / kRebuildMarker));  // the index is whole: no wipe at the next start
  restart();
  for (std::int64_t id = 1; id <= 6; ++id) EXPECT_EQ(count_id(id), 1u) << id;
  EXPECT_EQ(count_id(-1), 1u);  // the own post, caught up after the failed rebuild
}

}  // namespace
}  // namespace orvel::core::storage::index
