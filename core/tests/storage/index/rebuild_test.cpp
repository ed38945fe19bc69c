#include "core/src/storage/index/rebuild.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "core/tests/storage/index/index_fixture.h"
#include "core/src/runtime/runtime.h"
#include "core/src/runtime/tracked.h"
#include "core/src/storage/db/search_rows.h"
#include "core/src/storage/index/search_index.h"
#include "search/src/query/term_query.h"

namespace orvel::core::storage::index {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::pause;

// Inverts every byte of the records of each composite file (terms,
// postings, positions) with this extension, in place: the open index's
// maps see the change. The section table after the records, read and
// checked when a segment opens, and the footer stay whole.
//   file := records table table_len:u32 footer_json footer_len:u32 magic:u32
void damage_records_in_place(const std::string& dir, const std::string& extension) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != extension) continue;
    std::fstream file(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto u32_at = [&](std::size_t end) {
      std::uint32_t v = 0;
      for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(bytes[end - 4 + static_cast<std::size_t>(i)]);
      return v;
    };
    const std::size_t body_end = bytes.size() - 8 - u32_at(bytes.size() - 4);
    const std::size_t records_end = body_end - 4 - u32_at(body_end);
    for (std::size_t i = 0; i < records_end; ++i) bytes[i] = static_cast<char>(~bytes[i]);
    file.seekp(0);
    file.write(bytes.data(), static_cast<std::streamsize>(records_end));
  }
}

class RebuildTest : public testing::IndexStoreTest {
 protected:
  void SetUp() override {
    REBUILD_STATUS.store(nullptr);
    IndexStoreTest::SetUp();
  }
  std::uint64_t total() { return index_->reader.searcher()->num_docs(); }
  void add_my_post_row() {
    sql("INSERT INTO my_posts (post_id, thread_id, page_num, post_type, forum_id, user_hash, content, "
        "published_at, img, ext) VALUES (NULL, NULL, 1, 'reply', NULL, 'me', '自己的', '', '', '')");
  }
};

TEST_F(RebuildTest, rebuild_holds_exactly_the_stored_posts_and_marks_them) {
  add_thread_row(100);
  add_reply_row(101, 100);
  add_thread_row(200, 1);  // marked before any index held it
  add_my_post_row();
  base::testing::CapturedLog log;
  run([&]() -> asio::awaitable<void> {
    // A document the store no longer has.
    SearchPost stale{DocKind::Thread, 999, 999, "x", "", "", "旧", 0};
    EXPECT_TRUE(co_await index_post_document(std::move(stale), true));
    auto done = co_await rebuild_search_index(store_);
    EXPECT_TRUE(done) << done.error().chain_text();
  });
  EXPECT_EQ(total(), 4u);
  for (std::int64_t id : {100, 101, 200, -1}) EXPECT_EQ(count_id(id), 1u) << id;
  EXPECT_EQ(count_id(999), 0u);
  EXPECT_EQ(unmarked(), 0u);
  EXPECT_FALSE(fs::exists(fs::path(dir()) / kRebuildMarker));
  EXPECT_FALSE(REBUILD_IN_PROGRESS.load());
  ASSERT_TRUE(REBUILD_STATUS.load());
  EXPECT_TRUE(REBUILD_STATUS.load()->success);
  EXPECT_EQ(REBUILD_STATUS.load()->message, "");
  EXPECT_EQ(log.count("搜索索引重建完成"), 1u);
}

// A rebuild stopped before its commit changed nothing: the earlier
// documents stay, and no marker asks the next start to wipe them.
TEST_F(RebuildTest, failed_rebuild_says_why_and_leaves_the_index_as_it_was) {
  struct Case {
    const char* name;
    const char* stop;       // SQL that stops the rebuild, or nothing
    bool marker_is_folder;  // the marker's name taken: the file cannot be written
    const char* message;    // how REBUILD_STATUS begins
  };
  const Case cases[] = {
      {"store unreadable", "DROP TABLE replies", false, "查询 Reply 失败: "},
      {"marker unwritable", nullptr, true, "写入索引重建标记失败: "},
  };
  add_thread_row(100);
  run([&]() -> asio::awaitable<void> {
    SearchPost earlier = post(DocKind::Thread, 100, 100, "你好");
    EXPECT_TRUE(co_await index_post_document(std::move(earlier), true));
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stop != nullptr) sql(c.stop);
    if (c.marker_is_folder) fs::create_directories(fs::path(dir()) / kRebuildMarker / "x");
    run([&]() -> asio::awaitable<void> {
      auto done = co_await rebuild_search_index(store_);
      EXPECT_FALSE(done);
    });
    ASSERT_TRUE(REBUILD_STATUS.load());
    EXPECT_FALSE(REBUILD_STATUS.load()->success);
    EXPECT_EQ(REBUILD_STATUS.load()->message.rfind(c.message, 0), 0u) << REBUILD_STATUS.load()->message;
    EXPECT_FALSE(REBUILD_IN_PROGRESS.load());
    EXPECT_EQ(count_id(100), 1u);
    EXPECT_EQ(fs::exists(fs::path(dir()) / kRebuildMarker), c.marker_is_folder);
  }
}

TEST_F(RebuildTest, refusals_running_and_read_only) {
  REBUILD_IN_PROGRESS = true;
  run([&]() -> asio::awaitable<void> {
    auto done = co_await rebuild_search_index(store_);
    EXPECT_FALSE(done);
    if (!done) {
      EXPECT_EQ(done.error().message(), kRebuildRunning);
    }
  });
  EXPECT_FALSE(REBUILD_STATUS.load());  // the running one keeps the status
  REBUILD_IN_PROGRESS = false;

  ASSERT_TRUE(open_search_index(dir(), {}));  // a second instance: read-only
  run([&]() -> asio::awaitable<void> {
    auto done = co_await rebuild_search_index(store_);
    EXPECT_FALSE(done);
    if (!done) {
      EXPECT_EQ(done.error().message(), kRebuildReadOnly);
    }
  });
  ASSERT_TRUE(REBUILD_STATUS.load());
  EXPECT_FALSE(REBUILD_STATUS.load()->success);
  EXPECT_FALSE(fs::exists(fs::path(dir()) / kRebuildMarker));
}

// The race made on purpose: the rebuild waits for the writer, and a post's
// index task is queued behind it. The task's document ("新的") differs from
// the stored row ("你好世界"), so only the task can put it in the index: a
// rebuild that swallowed or wiped the task leaves the row's text instead.
TEST_F(RebuildTest, post_archived_while_a_rebuild_waits_is_not_lost) {
  add_thread_row(100);
  add_thread_row(300);
  const auto patience = std::chrono::steady_clock::now() + 15s;
  auto waiting_for_writer = [&](std::size_t n) -> asio::awaitable<bool> {
    while (index_->writer_lock.waiting() < n) {
      if (std::chrono::steady_clock::now() > patience) co_return false;
      co_await pause(1ms);
    }
    co_return true;
  };
  run([&]() -> asio::awaitable<void> {
    // An index task holds the writer while the rebuild starts.
    auto held = co_await index_->writer_lock.acquire();
    spawn_tracked([](StoreHandle store) -> asio::awaitable<void> {
      (void)co_await rebuild_search_index(store);
    }(store_));
    const bool rebuild_waits = co_await waiting_for_writer(1);
    EXPECT_TRUE(rebuild_waits);
    SearchPost archived{DocKind::Thread, 300, 300, "op", "", "", "新的", 0};
    spawn_tracked(index_post_task(db::kLabelNewThread, std::move(archived)));
    const bool task_waits = co_await waiting_for_writer(2);
    EXPECT_TRUE(task_waits);
    held.reset();
    while ((REBUILD_IN_PROGRESS.load() || PENDING_INDEX_CHANGES.load() == 0) &&
           std::chrono::steady_clock::now() < patience) {
      co_await pause(1ms);
    }
    EXPECT_FALSE(REBUILD_IN_PROGRESS.load());
    EXPECT_EQ(PENDING_INDEX_CHANGES.load(), 1u) << "the task queued behind the rebuild never ran";
    // The task counts its change while it still holds the writer.
    EXPECT_EQ(co_await commit_pending_changes(store_, patience), CommitOutcome::Committed);
  });
  EXPECT_EQ(count_id(100), 1u);
  EXPECT_EQ(count_id(300), 1u);
  EXPECT_EQ(count(sorvik::Term::for_str(index_->fields.content_c, "新")), 1u);
  EXPECT_EQ(count(sorvik::Term::for_str(index_->fields.content_c, "你")), 1u);  // the row of 100 only
  EXPECT_EQ(unmarked(), 0u);
}

// Damage that only a read finds (the segments open): the commit that meets
// it can never succeed, and the store can always refill the index.
TEST_F(RebuildTest, commit_that_meets_damaged_files_puts_a_new_index_in_place_and_refills_it) {
  for (std::int32_t id = 1; id <= 300; ++id) add_thread_row(id);
  run([&]() -> asio::awaitable<void> {
    auto done = co_await rebuild_search_index(store_);
    EXPECT_TRUE(done) << done.error().chain_text();
  });
  const std::shared_ptr<const SearchIndex> damaged = index_;
  REBUILD_STATUS.store(nullptr);
  damage_records_in_place(dir(), ".idx");
  base::testing::CapturedLog log;
  run([&]() -> asio::awaitable<void> {
    // The deletion reads the postings of its term when it is committed.
    co_await delete_post_task(5);
    EXPECT_EQ(co_await commit_pending_changes(store_), CommitOutcome::Failed);
    co_await wait_no_tasks_in_flight();
  });
  index_ = load_search_index();
  ASSERT_TRUE(index_);
  EXPECT_NE(index_.get(), damaged.get());
  EXPECT_TRUE(index_->writable);
  EXPECT_EQ(total(), 300u);
  EXPECT_EQ(count_id(5), 1u);  // still stored, so indexed again
  EXPECT_EQ(log.count("索引文件损坏，已清空索引，开始重建"), 1u);
  ASSERT_TRUE(REBUILD_STATUS.load());
  EXPECT_TRUE(REBUILD_STATUS.load()->success) << REBUILD_STATUS.load()->message;
  EXPECT_FALSE(REBUILD_IN_PROGRESS.load());
  EXPECT_FALSE(fs::exists(fs::path(dir()) / kRebuildMarker));
  // The new index takes changes.
  run([&]() -> asio::awaitable<void> {
    SearchPost later = post(DocKind::Thread, 900, 900, "后来");
    EXPECT_TRUE(co_await index_post_document(std::move(later), true));
  });
  EXPECT_EQ(count_id(900), 1u);
}

TEST_F(RebuildTest, heal_starts_once_and_only_for_damage_of_the_open_writable_index) {
  add_thread_row(100);
  const base::Error damage = base::Error("Data corrupted", base::ErrorKind::kCorruption).context("搜索执行失败");
  const base::Error failure = base::Error("An IO error occurred: 'No space left on device'").context("搜索执行失败");
  base::testing::write_file(fs::path(dir()) / "sentinel", "x");
  base::testing::CapturedLog log;
  run([&]() -> asio::awaitable<void> {
    EXPECT_FALSE(heal_if_damaged(store_, index_, failure));
    // A second instance on the folder opens it read-only.
    EXPECT_TRUE(open_search_index(dir(), {}));
    auto read_only = load_search_index();
    EXPECT_FALSE(heal_if_damaged(store_, read_only, damage));
    EXPECT_FALSE(heal_if_damaged(store_, index_, damage));  // not the open index
    SEARCH_INDEX.store(index_);
    read_only.reset();
    REBUILD_IN_PROGRESS = true;
    EXPECT_FALSE(heal_if_damaged(store_, index_, damage));
    REBUILD_IN_PROGRESS = false;
    co_await wait_no_tasks_in_flight();
    EXPECT_TRUE(fs::exists(fs::path(dir()) / "sentinel"));

    EXPECT_TRUE(heal_if_damaged(store_, index_, damage));
    EXPECT_FALSE(heal_if_damaged(store_, index_, damage));  // one at a time
    co_await wait_no_tasks_in_flight();
    EXPECT_FALSE(heal_if_damaged(store_, index_, damage));  // replaced already
  });
  EXPECT_FALSE(fs::exists(fs::path(dir()) / "sentinel"));
  EXPECT_EQ(log.count("索引文件损坏，已清空索引，开始重建"), 1u);
  index_ = load_search_index();
  EXPECT_EQ(count_id(100), 1u);
}

TEST_F(RebuildTest, catch_up_indexes_rows_whose_commit_never_happened) {
  // What a process killed before its commit leaves: rows with clear flags.
  add_thread_row(100, 1);
  add_thread_row(200);
  add_reply_row(201, 200);
  run([&]() -> asio::awaitable<void> {
    co_await index_catch_up_task(store_);
    EXPECT_EQ(co_await commit_pending_changes(store_), CommitOutcome::Committed);
  });
  EXPECT_EQ(count_id(200), 1u);
  EXPECT_EQ(count_id(201), 1u);
  EXPECT_EQ(count_id(100), 0u);  // marked: left alone
  EXPECT_EQ(unmarked(), 0u);
}

// An instance that could only read the folder (another one writing it, a
// folder it could not write) took own posts without leaving a marker: the
// next writable start finds them missing all the same.
TEST_F(RebuildTest, catch_up_indexes_own_posts_the_index_lacks) {
  add_thread_row(100);
  run([&]() -> asio::awaitable<void> {
    auto done = co_await rebuild_search_index(store_);
    EXPECT_TRUE(done) << done.error().chain_text();
  });
  add_my_post_row();  // stored while the index took no writes
  ASSERT_FALSE(own_posts_catch_up_due());
  run([&]() -> asio::awaitable<void> { co_await index_catch_up_task(store_); });
  EXPECT_EQ(count_id(-1), 1u);
  EXPECT_EQ(count_id(100), 1u);
}

TEST_F(RebuildTest, self_heal_indexes_a_thread_and_its_replies) {
  add_thread_row(100);
  add_reply_row(101, 100);
  add_reply_row(102, 100);
  run([&]() -> asio::awaitable<void> {
    auto thread = db::load_thread(*store_, 100);
    EXPECT_TRUE(thread && *thread);
    co_await self_heal_thread_index(store_, **thread);
    EXPECT_EQ(unmarked(), 3u);  // flags wait for the commit
    EXPECT_EQ(co_await commit_pending_changes(store_), CommitOutcome::Committed);
  });
  for (std::int64_t id : {100, 101, 102}) EXPECT_EQ(count_id(id), 1u) << id;
  EXPECT_EQ(unmarked(), 0u);
}

}  // namespace
}  // namespace orvel::core::storage::index
