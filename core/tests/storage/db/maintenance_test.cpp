/*
 * Tests for the archive maintenance jobs: clearing archived threads by scope, trimming them by age
 * and count, and the single-run guard that publishes each job's result. MaintenanceTest seeds a
 * small fixed archive and reads back the surviving thread and reply ids as sets, so each case
 * checks what was left as well as the returned counts. TrimTest pins the current time so age
 * cutoffs fall on exact seconds. MaintenanceRunTest resets the process-wide running flag and
 * status around each test, because they outlive any one test. Failure tests break the schema with
 * SQL and compare the exact error chain text.
 */
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>

#include "core/src/storage/db/maintenance.h"
#include "core/src/storage/db/thread.h"
#include "core/tests/storage/db/recording_search_tasks.h"
#include "core/tests/storage/db/store_fixture.h"

namespace orvel::core::storage::db {
namespace {

using models::db::parse_store_time;
using models::db::Reply;
using models::db::Thread;
using testing::StoreTest;
using Ids = std::set<std::int32_t>;
using sql::exec_count;
using sql::exec_query;

class MaintenanceTest : public StoreTest {
 protected:
  // Leaves the remaining thread fields empty, so seeded threads differ only in id, forum, author
  // and the two times.
  void add_thread(std::int32_t id, std::int32_t forum, const std::string& user_hash,
                  const std::string& published_at = "", const std::string& cached_at = "") {
    StoreTest::add_thread({id, forum, user_hash, "", "", published_at, cached_at});
  }
  // Collects ids into a set so comparisons ignore row order; a failed query is flagged and yields
  // an empty set, which then also fails the caller's comparison.
  Ids thread_ids() {
    Ids ids;
    auto rows = exec_query(store(), Thread::all_statement());
    EXPECT_TRUE(rows);
    for (const auto& r : rows.value_or(std::vector<Thread>{})) ids.insert(r.id);
    return ids;
  }
  // Same as thread_ids, for replies; used to see which replies went away with their thread.
  Ids reply_ids() {
    Ids ids;
    auto rows = exec_query(store(), Reply::all_statement());
    EXPECT_TRUE(rows);
    for (const auto& r : rows.value_or(std::vector<Reply>{})) ids.insert(r.id);
    return ids;
  }
  // Threads 1-2 in forum 4 by "a", 3 in forum 5 by "b", 4 in forum 4 by
  // "b"; favourites 2 and 3; "a" also replied in thread 3.
  void seed() {
    add_thread(1, 4, "a");
    add_thread(2, 4, "a");
    add_thread(3, 5, "b");
    add_thread(4, 4, "b");
    // Reply 31 is by "a" in "b"'s thread 3, so clearing cookie "a" shows whether replies are
    // removed by thread or by author.
    add_reply(11, 1, "a");
    add_reply(31, 3, "a");
    add_reply(32, 3, "b");
    add_favorite(2);
    add_favorite(3);
  }

  // Records the search-index tasks the store starts; take() hands back what was recorded, which
  // lets tests check that refused or failed jobs started none.
  testing::SearchTaskRecorder tasks_;
};

TEST_F(MaintenanceTest, ClearingModesAndTheFavouritesRule) {
  // deleted and kept are the pair the job returns; kept counts favourites inside the scope that
  // were spared. For example, forum 4 holds threads 1, 2 and 4, favourite 2 is spared, so the
  // result is deleted 2 and kept 1.
  struct Case {
    const char* name;
    std::int32_t mode;
    std::int32_t forum_id;
    const char* user_hash;
    bool keep_favorites;
    Ids left;
    std::uint64_t deleted, kept;
  } cases[] = {
      {"everything", 0, 0, "", false, {}, 4, 0},
      {"everything but favourites", 0, 0, "", true, {2, 3}, 2, 2},
      {"one forum", 1, 4, "", false, {3}, 3, 0},
      {"one forum but favourites", 1, 4, "", true, {2, 3}, 2, 1},
      {"one cookie", 2, 0, "b", false, {1, 2}, 2, 0},
      {"one cookie but favourites", 2, 0, "b", true, {1, 2, 3}, 1, 1},
      {"a scope without threads", 1, 99, "", true, {1, 2, 3, 4}, 0, 0},
      {"a cookie compared exactly", 2, 0, "B", false, {1, 2, 3, 4}, 0, 0},
  };
  for (const auto& c : cases) {
    // Each case rebuilds the seed, because the previous case's deletes would otherwise carry over.
    sql("DELETE FROM replies; DELETE FROM threads; DELETE FROM favorites");
    seed();
    auto got = clear_archived_threads(store(), c.mode, c.forum_id, c.user_hash, c.keep_favorites);
    ASSERT_TRUE(got) << c.name << ": " << got.error().chain_text();
    EXPECT_EQ(*got, std::pair(c.deleted, c.kept)) << c.name;
    EXPECT_EQ(thread_ids(), c.left) << c.name;
  }
  // Clearing never touches the favourites themselves.
  auto favorites = exec_count(store(), models::db::Favorite::all_statement());
  EXPECT_EQ(*favorites, 2u);
}

TEST_F(MaintenanceTest, ClearingACookieKeepsItsRepliesInOtherThreads) {
  seed();
  ASSERT_TRUE(clear_archived_threads(store(), 2, 0, "a", false));
  // Threads 1 and 2 are "a"'s, and reply 11 goes with thread 1; "a"'s reply 31 survives because
  // thread 3 belongs to "b".
  EXPECT_EQ(thread_ids(), (Ids{3, 4}));
  EXPECT_EQ(reply_ids(), (Ids{31, 32}));
}

TEST_F(MaintenanceTest, AModeOutsideTheScopesIsRefused) {
  seed();
  // Modes other than 0, 1 and 2, including both int32 extremes, are refused with the number echoed
  // in the message; the unchanged ids and the empty task list show nothing was deleted first.
  for (std::int32_t mode : {3, 5, -1, INT32_MIN, INT32_MAX}) {
    auto got = clear_archived_threads(store(), mode, 0, "", false);
    ASSERT_FALSE(got) << mode;
    EXPECT_EQ(got.error().chain_text(), "未知的清理模式: " + std::to_string(mode));
    EXPECT_EQ(thread_ids(), (Ids{1, 2, 3, 4})) << mode;
  }
  EXPECT_TRUE(tasks_.take().empty());
}

TEST_F(MaintenanceTest, UnreadableFavouritesStopTheJobBeforeItDeletes) {
  seed();
  // Dropping favorites makes the favourites read fail. Both jobs must report that error and leave
  // all four threads, so the list is read before any delete.
  sql("DROP TABLE favorites");
  const char* want = "查询星标列表失败: no such table: favorites";
  auto cleared = clear_archived_threads(store(), 0, 0, "", true);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().chain_text(), want);
  // Only the count rule is switched on, yet trimming still reads favourites and fails the same
  // way.
  TrimPolicy policy;
  policy.use_min_count = true;
  auto trimmed = trim_archived_threads(store(), policy);
  ASSERT_FALSE(trimmed);
  EXPECT_EQ(trimmed.error().chain_text(), want);
  EXPECT_EQ(thread_ids(), (Ids{1, 2, 3, 4}));
}

TEST_F(MaintenanceTest, ClearingAndTrimmingFailuresCarryTheirContexts) {
  seed();
  // Renaming threads breaks every mode's thread query. Each clearing mode wraps the error in its
  // own context, while the trim path below returns the bare database error.
  sql("ALTER TABLE threads RENAME TO threads_gone");
  const std::pair<std::int32_t, const char*> cases[] = {
      {0, "查询主贴失败: no such table: threads"},
      {1, "查询版块串失败: no such table: threads"},
      {2, "查询饼干串失败: no such table: threads"}};
  for (auto [mode, want] : cases) {
    auto got = clear_archived_threads(store(), mode, 4, "a", false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().chain_text(), want);
  }
  TrimPolicy policy;
  policy.use_recent_days = true;
  auto trimmed = trim_archived_threads(store(), policy);
  ASSERT_FALSE(trimmed);
  EXPECT_EQ(trimmed.error().chain_text(), "no such table: threads");
}

class TrimTest : public MaintenanceTest {
 protected:
  // "now" for every trim below.
  const models::db::StoreInstant now_ = parse_store_time("2024-03-10 00:00:00");

  // Always trims against now_. counts is optional and is left untouched when trimming fails; that
  // failure is also flagged here.
  Ids trim(const TrimPolicy& policy, std::pair<std::uint64_t, std::uint64_t>* counts = nullptr) {
    auto got = trim_archived_threads(store(), policy, now_);
    EXPECT_TRUE(got) << got.error().chain_text();
    if (got && counts) *counts = *got;
    return thread_ids();
  }
};

TEST_F(TrimTest, BothRulesOffReadNothing) {
  sql("DROP TABLE favorites");
  sql("DROP TABLE replies");
  sql("DROP TABLE threads");
  // Both use_ flags stay off, so the keep values are ignored; with all three tables dropped, a (0,
  // 0) success proves that no query runs.
  TrimPolicy off;
  off.keep_recent_days = 1;
  off.keep_min_count = 1;
  auto got = trim_archived_threads(store(), off, now_);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::pair(std::uint64_t{0}, std::uint64_t{0}));
}

TEST_F(TrimTest, TheAgeRuleKeepsThreadsCachedAtOrAfterTheCutoff) {
  add_thread(1, 1, "", "", "2024-03-05 00:00:00");  // exactly the cutoff of 5 days
  add_thread(2, 1, "", "", "2024-03-04 23:59:59");
  add_thread(3, 1, "", "", "");                     // the epoch
  add_thread(4, 1, "", "", "2024-03-09 12:00:00");
  add_thread(5, 1, "", "", "2000-01-01 00:00:00");
  add_favorite(5);
  TrimPolicy policy;
  policy.use_recent_days = true;
  policy.keep_recent_days = 5;
  // Five days before now_ is 2024-03-05 00:00:00. Thread 1 sits exactly on that cutoff and stays,
  // thread 2 is a second older and goes, and the epoch thread 3 goes. Favourite 5 is spared and
  // counted as kept, giving (2, 1).
  std::pair<std::uint64_t, std::uint64_t> counts;
  EXPECT_EQ(trim(policy, &counts), (Ids{1, 4, 5}));
  EXPECT_EQ(counts, std::pair(std::uint64_t{2}, std::uint64_t{1}));
}

TEST_F(TrimTest, AgeRuleCutoffsAtAndBeyondTheEnds) {
  struct Case {
    const char* name;
    std::int64_t days;
    Ids left;
  } cases[] = {
      // 2024-03-10 minus 19,792 days is 1970-01-01: an empty time survives.
      {"cutoff at the epoch", 19792, {1, 2, 3}},
      {"cutoff a day after the epoch", 19791, {1, 2}},
      {"negative days: cutoff in the future", -1, {}},
      {"days beyond the clock", INT64_MAX, {1, 2, 3}},
      {"negative days beyond the clock", INT64_MIN, {}},
  };
  // Day counts beyond the representable range saturate rather than wrap. INT64_MAX puts the cutoff
  // before every time, so all stay; INT64_MIN puts it after every time, so all go; -1 puts it a
  // day after now_.
  for (const auto& c : cases) {
    sql("DELETE FROM threads");
    add_thread(1, 1, "", "", "2024-03-09 00:00:00");
    add_thread(2, 1, "", "", "1971-01-01 00:00:00");
    add_thread(3, 1, "", "", "");
    TrimPolicy policy;
    policy.use_recent_days = true;
    policy.keep_recent_days = c.days;
    EXPECT_EQ(trim(policy), c.left) << c.name;
  }
}

TEST_F(TrimTest, TheCountRuleKeepsTheNewestAndTheLastReadOnTies) {
  struct Case {
    const char* name;
    std::int32_t keep;
    bool by_published;
    Ids left;
  } cases[] = {
      {"keep 0 deletes every non-favourite", 0, false, {9}},
      {"keep 2 of equal times: the two read last", 2, false, {4, 5, 9}},
      {"keep more than there are", 50, false, {1, 2, 3, 4, 5, 6, 9}},
      {"keep 1 by publication time", 1, true, {6, 9}},
      {"negative keep", -3, false, {9}},
  };
  // Threads 1 to 5 tie on both times and are newer by cache time than 6, which is the newest by
  // publication; favourite 9 survives every case. Ties go to the rows added last, so keeping 2
  // leaves 4 and 5. A negative keep acts as 0.
  for (const auto& c : cases) {
    sql("DELETE FROM threads; DELETE FROM favorites");
    for (std::int32_t id = 1; id <= 5; ++id) {
      add_thread(id, 1, "", "2020-01-01 00:00:00", "2024-01-01 00:00:00");
    }
    add_thread(6, 1, "", "2024-01-01 00:00:00", "2000-01-01 00:00:00");
    add_thread(9, 1, "", "", "");
    add_favorite(9);
    TrimPolicy policy;
    policy.use_min_count = true;
    policy.keep_min_count = c.keep;
    policy.count_by_published_at = c.by_published;
    EXPECT_EQ(trim(policy), c.left) << c.name;
  }
}

TEST_F(TrimTest, BothRulesDeleteOnlyOldThreadsOutsideTheNewest) {
  add_thread(1, 1, "", "2024-03-08 00:00:00", "2020-01-01 00:00:00");  // newest by publication
  add_thread(2, 1, "", "2020-01-01 00:00:00", "2024-03-09 00:00:00");  // cached recently
  add_thread(3, 1, "", "2021-01-01 00:00:00", "2020-01-01 00:00:00");  // old both ways
  add_thread(4, 1, "", "2022-01-01 00:00:00", "");                     // old both ways
  // The count rule keeps thread 1 as the newest published. The age rule keeps thread 2, cached
  // within 7 days of now_ (cutoff 2024-03-03). Only 3 and 4 fail both rules.
  TrimPolicy policy;
  policy.use_min_count = true;
  policy.keep_min_count = 1;
  policy.count_by_published_at = true;
  policy.use_recent_days = true;
  policy.keep_recent_days = 7;
  std::pair<std::uint64_t, std::uint64_t> counts;
  EXPECT_EQ(trim(policy, &counts), (Ids{1, 2}));
  EXPECT_EQ(counts, std::pair(std::uint64_t{2}, std::uint64_t{0}));
  // The deleted threads' documents go with them.
  auto started = tasks_.take();
  // One delete_thread task per deleted thread, in id order 3 then 4.
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0], (testing::StartedTask{"delete_thread", 3, ""}));
  EXPECT_EQ(started[1], (testing::StartedTask{"delete_thread", 4, ""}));
}

class MaintenanceRunTest : public MaintenanceTest {
 protected:
  // Resets the shared flag and status on both sides of each test; a running flag left over would
  // make try_start_maintenance refuse in the next test.
  void SetUp() override {
    MaintenanceTest::SetUp();
    MAINTENANCE_RUNNING.store(false);
    MAINTENANCE_STATUS.store(nullptr);
  }
  void TearDown() override {
    MAINTENANCE_RUNNING.store(false);
    MAINTENANCE_STATUS.store(nullptr);
  }
};

TEST_F(MaintenanceRunTest, ASecondStartIsRefusedWhileOneRunsAndTheFirstStillPublishes) {
  seed();
  auto first = try_start_maintenance();
  ASSERT_TRUE(first);
  EXPECT_TRUE(MAINTENANCE_RUNNING.load());
  // While the first guard lives, further starts are refused and no status is published yet.
  EXPECT_FALSE(try_start_maintenance());
  EXPECT_FALSE(try_start_maintenance());
  EXPECT_TRUE(MAINTENANCE_RUNNING.load());
  EXPECT_EQ(MAINTENANCE_STATUS.load(), nullptr);

  // run_maintenance publishes the job's pair as counts[0] deleted and counts[1] kept (here 2 and 2
  // for clearing everything but favourites), with an empty message, and clears the running flag.
  run_maintenance(*first, [&] { return clear_archived_threads(store(), 0, 0, "", true); });
  auto [running, status] = maintenance_status();
  EXPECT_FALSE(running);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success);
  EXPECT_EQ(status->message, "");
  EXPECT_EQ(status->counts[0], 2u);
  EXPECT_EQ(status->counts[1], 2u);

  // Free again; a failing job publishes its whole error.
  auto second = try_start_maintenance();
  ASSERT_TRUE(second);
  // The second start succeeds only because the first run cleared the flag. Mode 7 fails, so the
  // status carries the error chain text and zero counts.
  run_maintenance(*second, [&] { return clear_archived_threads(store(), 7, 0, "", true); });
  std::tie(running, status) = maintenance_status();
  EXPECT_FALSE(running);
  EXPECT_FALSE(status->success);
  EXPECT_EQ(status->message, "未知的清理模式: 7");
  EXPECT_EQ(status->counts[0], 0u);
}

TEST_F(MaintenanceRunTest, AGuardDroppedBeforeTheEndReportsTheAbort) {
  {
    // The guard leaves scope without run_maintenance. Its destruction alone must clear the flag
    // and publish a failed status with the abort message, so a later start succeeds.
    auto started = try_start_maintenance();
    ASSERT_TRUE(started);
  }
  auto [running, status] = maintenance_status();
  EXPECT_FALSE(running);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->success);
  EXPECT_EQ(status->message, "维护任务异常中断（可能 panic 或被取消）");
  EXPECT_TRUE(try_start_maintenance());
}

}  // namespace
}  // namespace orvel::core::storage::db
