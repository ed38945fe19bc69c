/*
 * Tests for the thread archive: writing a forum thread page (head plus replies) into the threads
 * and replies tables, syncing forum list entries, marking threads stale and deleting threads in
 * batches. A SearchTaskRecorder lives in the fixture, so every search task the store starts is
 * recorded in order, and each test calls take() to read and clear that record between steps.
 * Stored rows are read back through the fixture's query helpers. Failure cases use SQLite triggers
 * that raise an abort to make one chosen step fail, then check that nothing was written and no
 * task was started. Pure functions are checked on tables of cases: the lock stripe, the page of a
 * listed reply, row conversions and the content hash.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/log_capture.h"
#include "core/src/storage/db/content_hash.h"
#include "core/src/storage/db/thread.h"
#include "core/src/storage/memory/caches.h"
#include "core/tests/storage/db/recording_search_tasks.h"
#include "core/tests/storage/db/store_fixture.h"

namespace orvel::core::storage::db {
namespace {

namespace api = models::api;
using models::db::Reply;
using models::db::Thread;
using sql::exec_count;
using sql::exec_query;
using sql::Order;
using sql::path;
using sql::path_eq_i32;
using testing::SearchTaskRecorder;
using testing::StartedTask;
using testing::StoreTest;
using base::testing::CapturedLog;

// 2024-03-05 21:07:09 at UTC+08:00.
constexpr std::int64_t kPostTime = 1709644029;

// Builds a reply whose user hash and time both follow from its number, so each reply differs from
// the others; for example reply(101) has user hash "u101" and time kPostTime + 101. An empty
// content argument gives "reply N", so this helper never makes a reply with empty content.
api::Post reply(std::int32_t id, std::string content = "") {
  api::Post p;
  p.id = id;
  p.user_hash = "u" + std::to_string(id);
  p.name = "无名氏";
  p.title = "无标题";
  p.content = content.empty() ? "reply " + std::to_string(id) : std::move(content);
  p.now = api::Timestamp{kPostTime + id, 0};
  p.fid = 4;
  return p;
}

// The head's reply_count is the number of replies passed in, so page_of(100, {reply(101)}) counts
// 1. The head is always by "op" at kPostTime and carries the placeholder name and title.
api::Thread page_of(std::int32_t id, std::vector<api::Post> replies, std::string content = "head") {
  api::Thread t;
  t.id = id;
  t.fid = 4;
  t.user_hash = "op";
  t.name = "无名氏";
  t.title = "无标题";
  t.content = std::move(content);
  t.now = api::Timestamp{kPostTime, 0};
  t.reply_count = static_cast<std::uint32_t>(replies.size());
  t.replies = std::move(replies);
  return t;
}

// Expected recorder entries, in the recorder's shape: an index task carries its label, and a
// delete task carries an empty one.
StartedTask indexed(std::int32_t id, std::string_view label) {
  return {"index", id, std::string(label)};
}
StartedTask deleted_post(std::int32_t id) { return {"delete_post", id, ""}; }

// Adds readers for stored rows and an archive wrapper on top of the store fixture.
class ThreadArchiveTest : public StoreTest {
 protected:
  // A failed query records a non-fatal failure and then returns nullopt, the same as a missing
  // row. Callers must therefore assert on the result before dereferencing it.
  std::optional<Thread> thread_row(std::int32_t id) {
    auto rows = exec_query(store(), Thread::all_statement().filter(path_eq_i32(path<&Thread::id>(), id)));
    EXPECT_TRUE(rows) << rows.error().chain_text();
    if (!rows || rows->empty()) return std::nullopt;
    return rows->front();
  }
  // The thread's replies in number order.
  std::vector<Reply> replies(std::int32_t thread_id) {
    // Ordering by number lets tests read rows[i] as the i-th reply number. A failed query yields
    // an empty vector after recording the failure.
    auto s = Reply::all_statement().filter(path_eq_i32(path<&Reply::thread_id>(), thread_id));
    s.order_by(path<&Reply::id>(), Order::kAsc);
    auto rows = exec_query(store(), std::move(s));
    EXPECT_TRUE(rows) << rows.error().chain_text();
    return rows.value_or(std::vector<Reply>{});
  }
  std::vector<std::int32_t> reply_ids(std::int32_t thread_id) {
    std::vector<std::int32_t> ids;
    for (const auto& r : replies(thread_id)) ids.push_back(r.id);
    return ids;
  }
  // Passes page.id as the requested thread, so the head always matches it. The ASSERT only leaves
  // this helper, so the calling test goes on after a failure that has been recorded.
  void archive(const api::Thread& page, std::uint32_t page_num, bool fresh = true) {
    auto st = archive_thread_detail(store(), page, page.id, page_num, fresh);
    ASSERT_TRUE(st) << st.error().chain_text();
  }

  // Built with the fixture, before SetUp opens the store, so the recorder sink is installed before
  // any archive runs. Its destructor clears the sink when the test ends.
  SearchTaskRecorder tasks_;
};

// Archived with fresh=false onto page 2. This checks that the placeholder name and title are
// stored empty, and that the page number becomes last_viewed_page.
TEST_F(ThreadArchiveTest, NewPageInsertsTheThreadAndItsRepliesAndIndexesHeadFirst) {
  archive(page_of(100, {reply(101), reply(102), reply(103)}), 2, /*fresh=*/false);

  auto t = thread_row(100);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->forum_id, 4);
  EXPECT_EQ(t->title, "");
  EXPECT_EQ(t->name, "");
  EXPECT_EQ(t->published_at, "2024-03-05 21:07:09");
  EXPECT_EQ(t->last_viewed_page, 2u);
  EXPECT_EQ(t->last_viewed_at, t->cached_at);
  EXPECT_FALSE(t->last_viewed_reply_id);
  EXPECT_FALSE(t->indexed);  // set by the index once its commit holds the post
  EXPECT_FALSE(t->fresh);
  EXPECT_EQ(t->reply_count, 3u);
  // Replies and reply_count do not enter the hash, so a head-only page of the same thread gives
  // the stored head hash.
  EXPECT_EQ(t->content_hash, static_cast<std::int64_t>(post_content_hash(page_of(100, {}))));

  auto rows = replies(100);
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& r : rows) {
    EXPECT_EQ(r.page_num, 2u);
    EXPECT_FALSE(r.indexed);
    EXPECT_EQ(r.name, "");
  }
  // Expected order: the head's index task first, then one task for each reply in page order.
  EXPECT_EQ(tasks_.take(), (std::vector<StartedTask>{indexed(100, kLabelNewThread),
                                                     indexed(101, kLabelNewReply),
                                                     indexed(102, kLabelNewReply),
                                                     indexed(103, kLabelNewReply)}));
}

// Reads the documents the recorder kept. The head's document comes first; the reply's document
// names thread 100 and its own time, kPostTime + 101.
TEST_F(ThreadArchiveTest, TheSearchDocumentsCarryTheStoredTexts) {
  archive(page_of(100, {reply(101)}), 1);
  const auto posts = tasks_.sink().posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0], (SearchPost{DocKind::Thread, 100, 100, "op", "", "", "head", kPostTime}));
  EXPECT_EQ(posts[1], (SearchPost{DocKind::Reply, 101, 100, "u101", "", "", "reply 101", kPostTime + 101}));
}

// After the first archive, the SQL resets cached_at and the fresh and indexed flags. This makes it
// visible which of them the second, identical archive rewrites.
TEST_F(ThreadArchiveTest, AnUnchangedPageRewritesOnlyTheThreadRow) {
  archive(page_of(100, {reply(101), reply(102)}), 1);
  tasks_.take();
  sql("UPDATE threads SET cached_at = '2000-01-01 00:00:00', fresh = 0, indexed = 0");
  sql("UPDATE replies SET indexed = 0");

  archive(page_of(100, {reply(101), reply(102)}), 1, /*fresh=*/true);
  auto t = thread_row(100);
  ASSERT_TRUE(t);
  EXPECT_NE(t->cached_at, "2000-01-01 00:00:00");
  EXPECT_TRUE(t->fresh);
  // Still 0, as the UPDATE left it: the archive did not touch indexed because no hash changed.
  EXPECT_FALSE(t->indexed);  // nothing searchable changed
  const auto rows = replies(100);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) EXPECT_FALSE(r.indexed) << r.id;
  EXPECT_TRUE(tasks_.take().empty());
}

// Page 1 holds 101, 102 and 104, and page 2 holds 120. Setting every reply to indexed=1 lets a
// cleared flag show which rows were rewritten.
TEST_F(ThreadArchiveTest, NewUnchangedChangedAndVanishedRepliesStartTheirTasksInOrder) {
  archive(page_of(100, {reply(101), reply(102), reply(104)}), 1);
  archive(page_of(100, {reply(120)}), 2);  // another page of the thread
  tasks_.take();
  sql("UPDATE replies SET indexed = 1");

  // 101 unchanged, 102 edited, 103 new, 104 gone; the head edited too.
  archive(page_of(100, {reply(101), reply(102, "edited"), reply(103)}, "head edited"), 1);
  // The head's task comes first, then changed and new replies in page order, and deletions of
  // vanished replies last.
  EXPECT_EQ(tasks_.take(), (std::vector<StartedTask>{indexed(100, kLabelChangedThread),
                                                     indexed(102, kLabelChangedReply),
                                                     indexed(103, kLabelNewReply),
                                                     deleted_post(104)}));
  // 104 was on page 1 and is missing from the new page 1, so it is gone. 120 sits on page 2, which
  // this archive does not compare.
  EXPECT_EQ(reply_ids(100), (std::vector<std::int32_t>{101, 102, 103, 120}));
  auto rows = replies(100);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_TRUE(rows[0].indexed);   // unchanged: still in the index
  EXPECT_FALSE(rows[1].indexed);  // edited: cleared until the index commits it
  EXPECT_EQ(rows[1].content, "edited");
  EXPECT_EQ(rows[1].content_hash, static_cast<std::int64_t>(post_content_hash(reply(102, "edited"))));
  EXPECT_EQ(rows[3].page_num, 2u);  // the other page is left alone
}

// sage counts in the content hash, so the row is rewritten with the new hash. It is not searchable
// text, so no index task starts and indexed keeps the 0 set by SQL.
TEST_F(ThreadArchiveTest, AFlagOnlyChangeRewritesWithoutIndexing) {
  archive(page_of(100, {reply(101)}), 1);
  tasks_.take();
  sql("UPDATE replies SET indexed = 0");
  auto sage = reply(101);
  sage.sage = true;
  archive(page_of(100, {sage}), 1);
  auto rows = replies(100);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].sage);
  EXPECT_FALSE(rows[0].indexed);
  EXPECT_EQ(rows[0].content_hash, static_cast<std::int64_t>(post_content_hash(sage)));
  EXPECT_TRUE(tasks_.take().empty());
}

// Replies 101 and 102 are stored on page 3 and 110 on page 1. An empty page 3 deletes only page
// 3's rows.
TEST_F(ThreadArchiveTest, APageWithoutRepliesDeletesEveryArchivedReplyOfThatPage) {
  archive(page_of(100, {reply(101), reply(102)}), 3);
  archive(page_of(100, {reply(110)}), 1);
  tasks_.take();
  archive(page_of(100, {}), 3);
  EXPECT_EQ(tasks_.take(), (std::vector<StartedTask>{deleted_post(101), deleted_post(102)}));
  EXPECT_EQ(reply_ids(100), (std::vector<std::int32_t>{110}));
}

// Reply 101, the first reply of the new page, is already stored on page 1 of the same thread, so
// page 2 counts as a replay.
TEST_F(ThreadArchiveTest, AReplayedPageUpdatesTheHeadOnly) {
  archive(page_of(100, {reply(101), reply(102)}), 1);
  tasks_.take();
  // The forum answered page 2 with page 1's replies, one of them edited.
  const auto replay = page_of(100, {reply(101), reply(102, "edited"), reply(150)}, "head edited");
  auto replayed = is_replayed_page(store(), replay, 2);
  ASSERT_TRUE(replayed);
  EXPECT_TRUE(*replayed);
  archive(replay, 2);
  // Only the head changes: the edit to 102 and the new reply 150 are ignored, yet last_viewed_page
  // still moves to 2.
  EXPECT_EQ(tasks_.take(), (std::vector<StartedTask>{indexed(100, kLabelChangedThread)}));
  EXPECT_EQ(reply_ids(100), (std::vector<std::int32_t>{101, 102}));
  ASSERT_EQ(replies(100).size(), 2u);
  EXPECT_EQ(replies(100)[1].content, "reply 102");
  EXPECT_EQ(thread_row(100)->last_viewed_page, 2u);
}

// A page is a replay only when its first reply is already stored for the same thread on a
// different page. No replies, an unknown first reply, the same page or another thread all give
// false.
TEST_F(ThreadArchiveTest, ReplayCheckCases) {
  archive(page_of(100, {reply(101)}), 1);
  struct Case {
    const char* name;
    api::Thread page;
    std::uint32_t page_num;
    bool want;
  } cases[] = {
      {"no replies", page_of(100, {}), 2, false},
      {"first reply unknown", page_of(100, {reply(500), reply(101)}), 2, false},
      {"first reply on this page", page_of(100, {reply(101)}), 1, false},
      {"first reply on another page", page_of(100, {reply(101)}), 5, true},
      {"first reply is another thread's", page_of(200, {reply(101)}), 5, false},
  };
  for (const auto& c : cases) {
    auto got = is_replayed_page(store(), c.page, c.page_num);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Pages a broken or hostile forum may send. Each case starts from an empty
// archive, stores `before`, then archives `page` under `thread_id`.
TEST_F(ThreadArchiveTest, HostilePagesArchiveWhatBelongsToTheThreadAndNothingElse) {
  // A reply row expected after the case, matched by number.
  struct Stored {
    std::int32_t id;
    std::int32_t thread_id;
    std::uint32_t page_num;
    std::string content;
  };
  // One hostile page. A warnings count of 0 skips the log check.
  struct Case {
    const char* name;
    std::vector<std::pair<api::Thread, std::uint32_t>> before;
    api::Thread page;
    std::int32_t thread_id;
    std::uint32_t page_num;
    std::string error;             // empty: the archive succeeds
    std::vector<Stored> replies;   // every reply row afterwards, by number
    std::vector<std::int32_t> threads;
    const char* warning;           // logged once per passed-over reply
    std::size_t warnings;
  } cases[] = {
      {"two replies of one number keep the first",
       {},
       page_of(1000, {reply(1001, "first"), reply(1001, "second"), reply(1002)}),
       1000, 1,
       "",
       {{1001, 1000, 1, "first"}, {1002, 1000, 1, "reply 1002"}},
       {1000},
       "串详情页含重复的回复编号，仅归档第一条", 1},
      {"another thread's reply stays where it is",
       {{page_of(5000, {reply(5001, "belongs to A"), reply(5002)}), 1}},
       page_of(6000, {reply(5001, "hijacked by B"), reply(6001)}),
       6000, 1,
       "",
       {{5001, 5000, 1, "belongs to A"}, {5002, 5000, 1, "reply 5002"}, {6001, 6000, 1, "reply 6001"}},
       {5000, 6000},
       "回复编号已归档于其他串，保留原记录", 1},
      {"a first reply of another thread is no replay",
       {{page_of(5000, {reply(5001, "belongs to A")}), 1}},
       page_of(6500, {reply(5001, "again"), reply(6501)}),
       6500, 2,
       "",
       {{5001, 5000, 1, "belongs to A"}, {6501, 6500, 2, "reply 6501"}},
       {5000, 6500},
       "回复编号已归档于其他串，保留原记录", 1},
      {"a reply moved to another page of its thread follows",
       {{page_of(100, {reply(121), reply(122)}), 2}},
       page_of(100, {reply(101), reply(121, "edited")}),
       100, 1,
       "",
       {{101, 100, 1, "reply 101"}, {121, 100, 1, "edited"}, {122, 100, 2, "reply 122"}},
       {100},
       "", 0},
      {"a head of another thread is refused whole",
       {},
       page_of(7777, {reply(7001)}),
       7000, 1,
       "串详情页的主贴编号 (7777) 与请求的串 (7000) 不符，未归档",
       {},
       {},
       "", 0},
  };
  // Each case clears both tables and archives its `before` pages. The log is captured only around
  // the archive under test, so warnings from the setup archives are not counted.
  for (const auto& c : cases) {
    sql("DELETE FROM replies; DELETE FROM threads");
    for (const auto& [page, page_num] : c.before) archive(page, page_num);
    CapturedLog log;
    auto st = archive_thread_detail(store(), c.page, c.thread_id, c.page_num, true);
    // An empty expected error means the archive must succeed. Otherwise the exact error text is
    // compared.
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().chain_text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().chain_text(), c.error) << c.name;
    }
    // Every reply row in the table, not only the requested thread's, so a reply written into or
    // moved from another thread shows up.
    auto s = Reply::all_statement();
    s.order_by(path<&Reply::id>(), Order::kAsc);
    auto rows = exec_query(store(), std::move(s));
    ASSERT_TRUE(rows) << c.name;
    ASSERT_EQ(rows->size(), c.replies.size()) << c.name;
    for (std::size_t i = 0; i < rows->size(); ++i) {
      const auto& got = (*rows)[i];
      const auto& want = c.replies[i];
      EXPECT_EQ(got.id, want.id) << c.name;
      EXPECT_EQ(got.thread_id, want.thread_id) << c.name << " reply " << want.id;
      EXPECT_EQ(got.page_num, want.page_num) << c.name << " reply " << want.id;
      EXPECT_EQ(got.content, want.content) << c.name << " reply " << want.id;
    }
    std::vector<std::int32_t> threads;
    auto thread_rows = exec_query(store(), Thread::all_statement());
    ASSERT_TRUE(thread_rows);
    for (const auto& t : *thread_rows) threads.push_back(t.id);
    std::ranges::sort(threads);
    EXPECT_EQ(threads, c.threads) << c.name;
    // Counts only the expected warning text, once per passed-over reply.
    if (c.warnings) {
      EXPECT_EQ(log.count(c.warning), c.warnings) << c.name;
    }
    // Clears the recorded tasks so the next case starts from none.
    tasks_.take();
  }
  // The refused head blocked nothing: the thread's own page is archived.
  archive(page_of(7000, {reply(7001)}), 1);
  // The refused-head case left both tables empty, and archiving thread 7000 itself now succeeds.
  EXPECT_EQ(reply_ids(7000), (std::vector<std::int32_t>{7001}));
}

// Reply 101 is edited and 103 is new, but inserting 999 aborts through the trigger. The earlier
// steps of the same archive must be undone too.
TEST_F(ThreadArchiveTest, AFailedArchiveWritesNothingStartsNothingAndReleasesTheLock) {
  archive(page_of(100, {reply(101), reply(102)}), 1);
  tasks_.take();
  sql("UPDATE threads SET content = 'before'");
  sql("CREATE TRIGGER fail_reply BEFORE INSERT ON replies WHEN NEW.id = 999 "
      "BEGIN SELECT RAISE(ABORT, 'forced failure'); END");

  const auto page = page_of(100, {reply(101, "edited"), reply(103), reply(999)}, "after");
  auto st = archive_thread_detail(store(), page, 100, 1, true);
  ASSERT_FALSE(st);
  // The error chain puts the failing step's context before SQLite's message.
  EXPECT_EQ(st.error().chain_text(), "插入 Reply 失败: forced failure");
  // No task was recorded for the steps that ran before the failure.
  EXPECT_TRUE(tasks_.take().empty());
  EXPECT_EQ(thread_row(100)->content, "before");
  EXPECT_EQ(reply_ids(100), (std::vector<std::int32_t>{101, 102}));
  ASSERT_EQ(replies(100).size(), 2u);
  EXPECT_EQ(replies(100)[0].content, "reply 101");

  // A new thread that fails leaves no row either.
  st = archive_thread_detail(store(), page_of(200, {reply(201), reply(999)}), 200, 1, true);
  ASSERT_FALSE(st);
  // A thread whose first archive fails leaves neither its row nor any reply.
  EXPECT_FALSE(thread_row(200));
  EXPECT_TRUE(reply_ids(200).empty());

  // A try-lock on each thread's stripe succeeds, so neither failed archive left its lock held.
  for (std::int32_t id : {100, 200}) {
    std::unique_lock lock(thread_archive_lock(id), std::try_to_lock);
    EXPECT_TRUE(lock.owns_lock()) << id;
  }
}

// The page keeps only an edited 101, so the head update, the reply update and the delete of 102
// all run. Each trigger makes exactly one of them fail.
TEST_F(ThreadArchiveTest, EachFailingStepNamesItsContext) {
  struct Case {
    const char* name;
    const char* trigger;
    const char* want;
  } cases[] = {
      {"head update", "BEFORE UPDATE ON threads", "更新 Thread 失败: forced"},
      {"reply update", "BEFORE UPDATE ON replies", "更新 Reply 失败: forced"},
      {"vanished reply", "BEFORE DELETE ON replies", "删除已失效 of Reply 记录失败: forced"},
  };
  // A trigger named forced is created and dropped for each case, so only one exists at a time.
  archive(page_of(100, {reply(101), reply(102)}), 1);
  for (const auto& c : cases) {
    sql(std::string("CREATE TRIGGER forced ") + c.trigger +
        " BEGIN SELECT RAISE(ABORT, 'forced'); END");
    auto st = archive_thread_detail(store(), page_of(100, {reply(101, "edited")}), 100, 1, true);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().chain_text(), c.want) << c.name;
    sql("DROP TRIGGER forced");
  }
  // Thread 300 is not stored, so its first archive takes the insert path.
  sql("CREATE TRIGGER forced BEFORE INSERT ON threads BEGIN SELECT RAISE(ABORT, 'forced'); END");
  auto st = archive_thread_detail(store(), page_of(300, {}), 300, 1, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().chain_text(), "插入新 Thread 失败: forced");
  // Without the replies table, the error is SQLite's message with no added context.
  sql("DROP TABLE replies");
  st = archive_thread_detail(store(), page_of(100, {reply(101)}), 100, 1, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().chain_text(), "no such table: replies");
  // The head and two replies of the first archive. None of the failed archives recorded a task.
  EXPECT_EQ(tasks_.take().size(), 3u);  // the first archive's only
}

TEST_F(ThreadArchiveTest, ConcurrentArchivesOfOneThreadAreSerialised) {
  // Without the stripe, two first archives would both insert the thread
  // and one would fail on the key.
  constexpr int kWriters = 6;
  // Counts failed archives across all writer threads.
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Each writer archives through its own LocalStore object made from the fixture's.
      LocalStore mine = store();
      for (int round = 0; round < 5; ++round) {
        // 1000 has low four bits 8, and adding multiples of 16 keeps them, so every round's thread
        // falls on stripe 8. Writers with odd and even w differ in their second reply (id + 3 or
        // id + 2).
        const std::int32_t id = 1000 + round * 16;  // one stripe for all
        auto page = page_of(id, {reply(id + 1), reply(id + 2 + w % 2)});
        if (!archive_thread_detail(mine, page, id, 1, true)) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::size_t new_threads = 0;
  // One new-thread task per round means only one writer inserted each of the 5 threads, and every
  // other writer updated it.
  for (const auto& t : tasks_.take()) new_threads += t.label == kLabelNewThread;
  EXPECT_EQ(new_threads, 5u);
}

// The stripe is the magnitude's low four bits, so the sign is ignored. For example, 23 is 10111 in
// binary and gives 7, and -17 gives 1. INT32_MIN has magnitude 2^31, whose low bits are 0, and
// INT32_MIN + 1 has magnitude 2^31 - 1, giving 15.
TEST(ThreadArchiveStripes, StripeIsTheMagnitudesLowFourBits) {
  const std::pair<std::int32_t, std::size_t> cases[] = {
      {0, 0},  {7, 7},   {23, 7},  {5, 5},         {-5, 5},       {-1, 1},
      {16, 0}, {-16, 0}, {-17, 1}, {INT32_MAX, 15}, {INT32_MIN, 0}, {INT32_MIN + 1, 15},
  };
  for (auto [id, want] : cases) EXPECT_EQ(thread_archive_stripe(id), want) << id;
  // Equal stripes share one mutex object.
  EXPECT_EQ(&thread_archive_lock(7), &thread_archive_lock(23));
  EXPECT_EQ(&thread_archive_lock(INT32_MIN), &THREAD_ARCHIVE_LOCKS[0]);
}

// The cases fit 19 replies per page, with the shown replies being the last ones. Entry i is reply
// number reply_count - shown + i + 1, on page (number - 1) / 19 + 1, with numbers below 1 placed
// on page 1. For example, 100 replies with 5 shown gives numbers 96 to 100: 95 / 19 = 5, so page
// 6.
TEST(ThreadArchivePages, ListRepliesArePlacedOnTheirPages) {
  struct Case {
    std::uint32_t reply_count;
    std::size_t shown;
    std::size_t i;
    std::uint32_t want;
  } cases[] = {
      {100, 5, 0, 6}, {100, 5, 4, 6}, {3, 5, 0, 1},  {3, 5, 4, 1},   {19, 1, 0, 1},
      {20, 1, 0, 2},  {38, 2, 1, 2},  {39, 1, 0, 3}, {UINT32_MAX, 1, 0, UINT32_MAX / 19 + 1},
      // the last five of 45 (41..45) and of 38 (34..38); 20 with 3 shown:
      // 18 and 19 on page 1, 20 on page 2
      {45, 5, 0, 3},  {45, 5, 4, 3},  {38, 5, 0, 2}, {38, 5, 4, 2},  {20, 3, 0, 1},
      {20, 3, 1, 1},  {20, 3, 2, 2},
  };
  // The message names the case by its three inputs.
  for (const auto& c : cases) {
    EXPECT_EQ(list_reply_page(c.reply_count, c.shown, c.i), c.want)
        << c.reply_count << " " << c.shown << " " << c.i;
  }
}

// A stored row comes back with empty title and name replaced by the placeholders, and its
// published_at text turned back into kPostTime.
TEST(ThreadArchiveConversions, RowsComeBackAsForumRecordsWithPlaceholders) {
  Thread row;
  row.id = 7;
  row.forum_id = 4;
  row.user_hash = "op";
  row.content = "c";
  row.published_at = "2024-03-05 21:07:09";
  row.reply_count = 12;
  row.sage = true;
  const api::Thread t = thread_row_to_forum_thread(row);
  EXPECT_EQ(t.id, 7);
  EXPECT_EQ(t.fid, 4);
  EXPECT_EQ(t.title, "无标题");
  EXPECT_EQ(t.name, "无名氏");
  EXPECT_EQ(t.now, (api::Timestamp{kPostTime, 0}));
  EXPECT_EQ(t.reply_count, 12u);
  EXPECT_TRUE(t.sage);
  EXPECT_TRUE(t.replies.empty());

  Reply r;
  r.id = 8;
  r.title = "标题";
  r.name = "名字";
  // A reply's own title and name are kept. An empty published_at becomes the epoch.
  const api::BasePost p = reply_row_to_base_post(r);
  EXPECT_EQ(p.title, "标题");
  EXPECT_EQ(p.name, "名字");
  EXPECT_EQ(p.now, (api::Timestamp{0, 0}));  // empty time: the epoch
  EXPECT_EQ(p.reply_count, 0u);
}

// id, time and reply_count leave the hash unchanged. Every other listed field changes it.
TEST(ThreadArchiveFingerprint, EveryStoredFieldButNumberAndTimeCounts) {
  api::BasePost base = page_of(1, {});
  const std::uint64_t h = post_content_hash(base);
  EXPECT_EQ(post_content_hash(base), h);
  auto same = base;
  same.id = 99;
  same.now = api::Timestamp{1, 0};
  same.reply_count = 50;
  EXPECT_EQ(post_content_hash(same), h);

  // Each edit changes exactly one field of a copy of the base post.
  std::vector<std::pair<const char*, void (*)(api::BasePost&)>> edits = {
      {"user_hash", [](api::BasePost& p) { p.user_hash += "x"; }},
      {"content", [](api::BasePost& p) { p.content += "x"; }},
      {"title", [](api::BasePost& p) { p.title = "标题"; }},
      {"name", [](api::BasePost& p) { p.name = ""; }},  // placeholder enters unemptied
      {"img", [](api::BasePost& p) { p.img = "a"; }},
      {"ext", [](api::BasePost& p) { p.ext = ".jpg"; }},
      {"admin", [](api::BasePost& p) { p.admin = true; }},
      {"sage", [](api::BasePost& p) { p.sage = true; }},
      {"hide", [](api::BasePost& p) { p.hide = true; }},
  };
  for (const auto& [name, edit] : edits) {
    auto p = base;
    edit(p);
    EXPECT_NE(post_content_hash(p), h) << name;
  }
  // Every input length goes through one of the hash's paths.
  std::string text;
  // Hashes of strings of length 0 to 299 are compared, each with the one before it.
  std::uint64_t previous = rapidhash_bytes(text);
  for (int n = 1; n < 300; ++n) {
    text.push_back(static_cast<char>('a' + n % 26));
    const std::uint64_t now = rapidhash_bytes(text);
    EXPECT_NE(now, previous) << n;
    previous = now;
  }
}

// List sync uses the same fixture and recorder.
class ThreadListSyncTest : public ThreadArchiveTest {};

// 100 counted replies with 5 shown puts replies 96 to 100 on page 6. The quiet entry counts 0
// replies, so its shown reply is not stored.
TEST_F(ThreadListSyncTest, NewEntriesAreStoredWithTheirShownRepliesOnTheirPages) {
  auto entry = page_of(100, {reply(195), reply(196), reply(197), reply(198), reply(199)});
  entry.reply_count = 100;
  auto quiet = page_of(300, {reply(301)});
  quiet.reply_count = 0;  // shows a reply but counts none: head only
  const std::vector<api::Thread> list = {entry, quiet};
  ASSERT_TRUE(sync_forum_threads(store(), list));

  auto t = thread_row(100);
  ASSERT_TRUE(t);
  // A list entry is not fresh and records no viewing.
  EXPECT_FALSE(t->fresh);
  EXPECT_FALSE(t->indexed);
  EXPECT_FALSE(t->last_viewed_at);
  EXPECT_FALSE(t->last_viewed_page);
  const auto rows = replies(100);
  ASSERT_EQ(rows.size(), 5u);
  for (const auto& r : rows) EXPECT_EQ(r.page_num, 6u) << r.id;
  EXPECT_TRUE(thread_row(300));
  EXPECT_TRUE(replies(300).empty());
  EXPECT_EQ(tasks_.take(), (std::vector<StartedTask>{
                               indexed(100, kLabelNewThread), indexed(195, kLabelNewReply),
                               indexed(196, kLabelNewReply), indexed(197, kLabelNewReply),
                               indexed(198, kLabelNewReply), indexed(199, kLabelNewReply),
                               indexed(300, kLabelNewThread)}));

  // The same list again costs nothing.
  ASSERT_TRUE(sync_forum_threads(store(), list));
  EXPECT_TRUE(tasks_.take().empty());
}

// Cached pages 1 and 2 of thread 100 are set up, along with a page of thread 101, to see which
// ones the sync drops.
TEST_F(ThreadListSyncTest, AChangedEntryRewritesItsListFieldsAndDropsItsCachedPages) {
  archive(page_of(100, {reply(101)}), 1, /*fresh=*/true);
  tasks_.take();
  auto& cache = memory::thread_page_cache();
  cache.insert({100, 1, false}, api::ThreadPage{});
  cache.insert({100, 2, true}, api::ThreadPage{});
  cache.insert({101, 1, false}, api::ThreadPage{});

  auto entry = page_of(100, {reply(101, "edited")}, "head edited");
  entry.title = "新标题";  // a list sync keeps the stored title
  entry.reply_count = 1;
  entry.sage = true;
  ASSERT_TRUE(sync_forum_threads(store(), std::vector<api::Thread>{entry}));
  auto t = thread_row(100);
  EXPECT_EQ(t->content, "head edited");
  // Still empty, as first archived, even though the entry carries another title.
  EXPECT_EQ(t->title, "");
  EXPECT_TRUE(t->sage);
  EXPECT_FALSE(t->fresh);
  EXPECT_EQ(replies(100)[0].content, "edited");
  EXPECT_EQ(tasks_.take(), (std::vector<StartedTask>{indexed(100, kLabelChangedThread),
                                                     indexed(101, kLabelChangedReply)}));
  // Both cached pages of thread 100 are dropped, whatever the third key field holds. Thread 101's
  // page is kept.
  EXPECT_FALSE(cache.get({100, 1, false}));
  EXPECT_FALSE(cache.get({100, 2, true}));
  EXPECT_TRUE(cache.get({101, 1, false}));
  // Removes the entry this test added, so the cache is left without it.
  cache.remove({101, 1, false});
}

// With 40 counted and one shown, the reply is number 40: (40 - 1) / 19 + 1 = 3. Moving a page
// changes nothing searchable.
TEST_F(ThreadListSyncTest, AShownReplyMovesToItsComputedPage) {
  archive(page_of(100, {reply(101)}), 1);
  tasks_.take();
  auto entry = page_of(100, {reply(101)});
  entry.reply_count = 40;  // the last reply of 40 sits on page 3
  ASSERT_TRUE(sync_forum_threads(store(), std::vector<api::Thread>{entry}));
  EXPECT_EQ(replies(100)[0].page_num, 3u);
  EXPECT_EQ(tasks_.take(), std::vector<StartedTask>{});  // no searchable change
}

// The trigger fails only on thread 200's insert. Thread 100, written before it, stays with its
// task started, and thread 300 is never written.
TEST_F(ThreadListSyncTest, WritesBeforeAFailureStay) {
  sql("CREATE TRIGGER forced BEFORE INSERT ON threads WHEN NEW.id = 200 "
      "BEGIN SELECT RAISE(ABORT, 'forced'); END");
  const std::vector<api::Thread> list = {page_of(100, {}), page_of(200, {}), page_of(300, {})};
  auto st = sync_forum_threads(store(), list);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().chain_text(), "同步版块时插入新 Thread 失败: forced");
  EXPECT_TRUE(thread_row(100));
  EXPECT_FALSE(thread_row(300));
  EXPECT_EQ(tasks_.take(), (std::vector<StartedTask>{indexed(100, kLabelNewThread)}));
}

// Marking a thread stale clears its fresh flag and drops its cached pages.
TEST_F(ThreadArchiveTest, MarkingStaleClearsFreshAndDropsCachedPages) {
  archive(page_of(100, {}), 1, /*fresh=*/true);
  auto& cache = memory::thread_page_cache();
  cache.insert({100, 3, false}, api::ThreadPage{});
  cache.insert({555, 1, false}, api::ThreadPage{});
  ASSERT_TRUE(mark_thread_stale(store(), 100));
  EXPECT_FALSE(thread_row(100)->fresh);
  EXPECT_FALSE(cache.get({100, 3, false}));
  // A thread that is not archived: nothing written, its pages still dropped.
  ASSERT_TRUE(mark_thread_stale(store(), 555));
  EXPECT_FALSE(thread_row(555));
  EXPECT_FALSE(cache.get({555, 1, false}));
}

// 1001 bare threads plus thread 20000 with two replies, and the missing 77777. The count returned
// is the number of ids given (1003), not the number of rows removed. Thread 5 is not listed and is
// the one thread left.
TEST_F(ThreadArchiveTest, BatchDeletionRemovesThreadsAndRepliesThenTheirDocuments) {
  std::vector<std::int32_t> ids;
  for (std::int32_t id = 1; id <= 1001; ++id) {
    ids.push_back(id * 10);
    add_thread({id * 10, 1});
  }
  archive(page_of(5, {reply(6)}), 1);  // not in the list
  archive(page_of(20000, {reply(20001), reply(20002)}), 1);
  tasks_.take();
  ids.push_back(20000);
  ids.push_back(77777);  // no such thread: still counted

  auto n = delete_threads_batch(store(), ids);
  ASSERT_TRUE(n) << n.error().chain_text();
  EXPECT_EQ(*n, 1003u);
  auto left = exec_count(store(), Thread::all_statement());
  EXPECT_EQ(*left, 1u);
  EXPECT_TRUE(replies(20000).empty());
  EXPECT_EQ(replies(5).size(), 1u);
  // One delete_thread task per id, in the order given, including the missing id.
  auto started = tasks_.take();
  ASSERT_EQ(started.size(), 1003u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(started[i], (StartedTask{"delete_thread", ids[i], ""}));
  }

  // An empty list deletes nothing, returns 0 and starts no task.
  auto none = delete_threads_batch(store(), {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_TRUE(tasks_.take().empty());
}

// A failure while deleting threads or replies leaves all 600 threads and reply 561, and records no
// task.
TEST_F(ThreadArchiveTest, AFailedBatchDeletionKeepsEverything) {
  std::vector<std::int32_t> ids;
  for (std::int32_t id = 1; id <= 600; ++id) {
    archive(page_of(id, {}), 1);
    ids.push_back(id);
  }
  tasks_.take();
  struct Case {
    const char* trigger;
    const char* want;
  } cases[] = {
      {"BEFORE DELETE ON threads WHEN OLD.id = 550", "批量删除主贴失败: forced"},
      {"BEFORE DELETE ON replies", "批量删除回复失败: forced"},
  };
  // Gives thread 560 a reply, so the reply deletion step has a row for the replies trigger to fire
  // on.
  archive(page_of(560, {reply(561)}), 1);
  tasks_.take();
  for (const auto& c : cases) {
    // Only one trigger named forced exists at a time; each is dropped at the end of its case.
    sql(std::string("CREATE TRIGGER forced ") + c.trigger + " BEGIN SELECT RAISE(ABORT, 'forced'); END");
    auto n = delete_threads_batch(store(), ids);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().chain_text(), c.want);
    EXPECT_EQ(*exec_count(store(), Thread::all_statement()), 600u) << c.want;
    EXPECT_EQ(replies(560).size(), 1u);
    EXPECT_TRUE(tasks_.take().empty());
    sql("DROP TRIGGER forced");
  }
}

}  // namespace
}  // namespace orvel::core::storage::db
