/*
 * Tests for the store of the user's own posts. Posts may arrive first as unnumbered placeholders
 * and later as confirmed ones; the tests cover upserting, backfilling numbers, recording sent
 * posts, detecting own posts on a fetched page, and listing with reconciliation against the
 * archive. Matching combines time distance, text similarity against kSamePostSimilarity and the
 * configured cookie hashes, so the fixture sets cookies through the global settings and restores
 * them afterwards. Each test checks the stored rows, the index tasks started and the exact log
 * lines, built with the same fixed time the capture uses. The last listing tests run concurrent
 * calls and check the ordering MY_POSTS_LOCK imposes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/testing/log_capture.h"
#include "common/src/ast/compare.h"
#include "core/src/config/settings.h"
#include "core/src/storage/db/my_post_tasks.h"
#include "core/src/storage/db/my_posts.h"
#include "core/tests/storage/db/recording_search_tasks.h"
#include "core/tests/storage/db/store_fixture.h"

namespace orvel::core::storage::db {
namespace {

namespace api = models::api;
using base::Level;
using models::db::MyPost;
using models::db::parse_store_time;
using sql::exec_insert;
using sql::exec_query;
using sql::Order;
using sql::path;
using testing::SearchTaskRecorder;
using testing::StartedTask;

// A fixed instant handed both to the log capture and to event(), so expected lines match byte for
// byte.
const auto kLogTime = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

// Ten letters sharing only their first one score exactly 0.4; nine that do
// score a little above.
constexpr const char* kText = "abcdefghij";
constexpr const char* kAt04 = "aklmnopqrs";
constexpr const char* kAt0403 = "aklmnopqr";

// One expected log line, exactly as the logger writes it.
std::string event(Level level, std::string_view message, std::initializer_list<base::LogField> fields,
                  std::string_view target = kMyPostsLogTarget) {
  return base::format_log_line(kLogTime, level, target, message, fields);
}

// The task expected for a row once it is written or changed; tests expect exactly one per changed
// row.
StartedTask indexed_my_post(std::int32_t local_id) { return {"index_my_post", local_id, ""}; }

class MyPostsTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Every test starts with no cookies, so nothing counts as the user's own until a test sets
    // some.
    set_cookies({});
    log_.clear();  // the store's opening
  }
  // Settings are process-wide, so they are reset for the tests that follow.
  void TearDown() override { set_global_settings(AppConfig{}); }

  void set_cookies(std::vector<std::string> hashes) {
    AppConfig config;
    // Only the hashes matter to these tests; each one gets the same secret.
    for (auto& h : hashes) config.cookies.push_back(CookieItem{std::move(h), "secret"});
    set_global_settings(config);
  }
  // Inserts a row as it stands; 0 numbers are stored as absent.
  std::int32_t add_row(std::int32_t post_id, std::string_view content, std::string_view published_at,
                       std::string_view post_type = "reply", std::int32_t thread_id = 0,
                       std::int32_t forum_id = 0) {
    // Writes through the insert statement directly, so none of upsert_my_post's matching, logging
    // or placeholder rules apply; returns 0 when the insert fails.
    auto insert = MyPost::create_statement();
    auto opt = [](std::int32_t v) { return v == 0 ? std::nullopt : std::optional<std::int32_t>(v); };
    insert.post_id(opt(post_id))
        .thread_id(opt(thread_id))
        .page_num(0)
        .post_type(std::string(post_type))
        .forum_id(opt(forum_id))
        .user_hash("me")
        .content(std::string(content))
        .published_at(std::string(published_at))
        .img("")
        .ext("");
    auto created = exec_insert<MyPost>(store(), std::move(insert));
    EXPECT_TRUE(created) << created.error().chain_text();
    return created ? created->local_id : 0;
  }
  std::vector<MyPost> rows() {
    auto s = MyPost::all_statement();
    // Ordered by local_id, so all[0] is the earliest-added row.
    s.order_by(path<&MyPost::local_id>(), Order::kAsc);
    auto r = exec_query(store(), std::move(s));
    EXPECT_TRUE(r) << r.error().chain_text();
    return r.value_or(std::vector<MyPost>{});
  }
  // A reply by "me"; thread, forum and page stay at their defaults, and a post_id of 0 makes it a
  // placeholder.
  MyPostInput input(std::int32_t post_id, std::string_view content, std::string_view published_at) {
    MyPostInput in;
    in.post_type = "reply";
    in.user_hash = "me";
    in.content = content;
    in.published_at = published_at;
    in.post_id = post_id;
    return in;
  }
  // Returns -1 when the upsert fails, after flagging it.
  std::int32_t upsert(const MyPostInput& in) {
    auto got = upsert_my_post(store(), in);
    EXPECT_TRUE(got) << got.error().chain_text();
    return got.value_or(-1);
  }

  // Captures from trace level up, so the debug comparison lines are checked too.
  base::testing::CapturedLog log_{"trace", kLogTime};
  SearchTaskRecorder tasks_;
};

TEST_F(MyPostsTest, TheSimilarityFixturesScoreWhereTheBoundaryTestsNeedThem) {
  // Guards the boundary cases below: kAt04 must sit exactly at the threshold without passing it,
  // and kAt0403 just above it but under 0.41.
  EXPECT_FALSE(common::str_similarity(kAt04, kText) > kSamePostSimilarity);
  EXPECT_NEAR(common::str_similarity(kAt04, kText), 0.4, 1e-12);
  EXPECT_GT(common::str_similarity(kAt0403, kText), kSamePostSimilarity);
  EXPECT_LT(common::str_similarity(kAt0403, kText), 0.41);
}

TEST_F(MyPostsTest, TimeDistanceBoundsAndMissingTimes) {
  using std::chrono::nanoseconds;
  struct Case {
    const char *a, *b;
    nanoseconds want;
  } cases[] = {
      {"2024-03-05 12:00:00", "2024-03-05 12:00:15", std::chrono::seconds(15)},
      {"2024-03-05 12:00:15", "2024-03-05 12:00:00", std::chrono::seconds(15)},
      {"2024-03-05T04:00:15.000000001Z", "2024-03-05 12:00:00", nanoseconds(15'000'000'001)},
      {"", "2024-03-05 12:00:00", nanoseconds(0)},
      {"garbage", "2024-03-05 12:00:00", nanoseconds(0)},
      {"1970-01-01 08:00:00", "2024-03-05 12:00:00", nanoseconds(0)},  // the epoch counts as missing
  };
  // Distances are absolute and exact to the nanosecond. The T…Z form is read as UTC and the plain
  // form at UTC+08:00, so 04:00:15.000000001Z is 15.000000001 s from 12:00:00. Empty, unparsable
  // or epoch times all give 0.
  for (const auto& c : cases) EXPECT_EQ(post_time_distance(c.a, c.b), c.want) << c.a << " / " << c.b;
  // Far ends of the clock: saturated, never negative.
  EXPECT_GT(post_time_distance("1678-01-01 00:00:00", "2262-01-01 00:00:00").count(), 0);
}

TEST_F(MyPostsTest, APlaceholderMatchingAConfirmedRowIsNotInserted) {
  const auto confirmed = add_row(500, "同一段话", "2024-03-05 12:00:00");
  log_.clear();
  // The placeholder is 3 s from confirmed row 500 and identical to it, so the confirmed local id
  // is returned, nothing is inserted and no index task starts; a warning logs the comparison
  // first.
  EXPECT_EQ(upsert(input(0, "同一段话", "2024-03-05 12:00:03")), confirmed);
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_TRUE(tasks_.take().empty());
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{
                event(Level::kWarn, "[占位检测] 比对已存在已确认记录",
                      {{"local_id", confirmed}, {"post_id", 500}, {"similarity", "1.0000"},
                       {"time_diff_secs", 3}}),
                event(Level::kInfo, "[占位检测] 已存在匹配的已确认记录，跳过插入占位",
                      {{"local_id", confirmed}, {"post_id", 500}, {"user_hash", "me"},
                       {"content", "同一段话"}, {"similarity", "1.0000"}}),
            }));
}

TEST_F(MyPostsTest, APlaceholderFarFromEveryConfirmedRowIsInserted) {
  add_row(500, kText, "2024-03-05 12:00:00");
  log_.clear();
  auto in = input(0, "完全不同的内容", "2024-03-05 12:00:20");
  in.post_type = "thread";
  // Different text 20 s later matches no confirmed row, so a new row is inserted with its absent
  // numbers stored as null and one index task started.
  const auto local_id = upsert(in);
  auto all = rows();
  ASSERT_EQ(all.size(), 2u);
  const MyPost& p = all[1];
  EXPECT_EQ(p.local_id, local_id);
  EXPECT_FALSE(p.post_id);
  EXPECT_FALSE(p.thread_id);
  EXPECT_FALSE(p.forum_id);
  EXPECT_EQ(p.page_num, 0u);
  EXPECT_EQ(tasks_.take(), std::vector<StartedTask>{indexed_my_post(local_id)});
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{event(
                              Level::kInfo, "[主动补录] 插入临时发言占位记录",
                              {{"local_id", local_id}, {"thread_id", 0}, {"post_type", "thread"},
                               {"user_hash", "me"}, {"forum_id", 0},
                               {"published_at", "2024-03-05 12:00:20"}, {"page_num", 0u},
                               {"content", "完全不同的内容"}})}));
}

TEST_F(MyPostsTest, PassiveConfirmationScenarios) {
  struct Case {
    const char* name;
    const char* placeholder_content;
    const char* placeholder_time;
    const char* incoming_time;
    bool confirmed;  // else a new confirmed row is inserted beside it
  } cases[] = {
      {"4 s apart, different texts: near in time suffices", "别的", "2024-03-05 12:00:00",
       "2024-03-05 12:00:04", true},
      {"5 s apart exactly", "别的", "2024-03-05 12:00:00", "2024-03-05 12:00:05", true},
      {"10 s apart, similarity just above 0.4", kAt0403, "2024-03-05 12:00:00",
       "2024-03-05 12:00:10", true},
      {"10 s apart, similarity exactly 0.4", kAt04, "2024-03-05 12:00:00", "2024-03-05 12:00:10",
       false},
      {"15 s apart, same text", kText, "2024-03-05 12:00:00", "2024-03-05 12:00:15", true},
      {"16 s apart, same text", kText, "2024-03-05 12:00:00", "2024-03-05 12:00:16", false},
      {"placeholder without a time matches anything", "别的", "", "2024-03-05 12:00:59", true},
  };
  // The windows traced by the cases: within 5 s any text matches; up to 15 s the similarity must
  // exceed 0.4, so exactly 0.4 at 10 s fails and the same text at 16 s fails. A placeholder with
  // no time matches at any distance.
  for (const auto& c : cases) {
    sql("DELETE FROM my_posts");
    const auto placeholder = add_row(0, c.placeholder_content, c.placeholder_time);
    // Discards what seeding recorded, so only the upsert's tasks are compared.
    tasks_.take();
    auto in = input(700, kText, c.incoming_time);
    in.thread_id = 9;
    in.forum_id = 4;
    in.page_num = 2;
    const auto got = upsert(in);
    auto all = rows();
    // Confirming overwrites the placeholder with every incoming field, including time and text,
    // and keeps its local id.
    if (c.confirmed) {
      EXPECT_EQ(got, placeholder) << c.name;
      ASSERT_EQ(all.size(), 1u) << c.name;
      EXPECT_EQ(all[0].post_id, 700) << c.name;
      EXPECT_EQ(all[0].thread_id, 9) << c.name;
      EXPECT_EQ(all[0].forum_id, 4) << c.name;
      EXPECT_EQ(all[0].page_num, 2u) << c.name;
      EXPECT_EQ(all[0].content, kText) << c.name;
      EXPECT_EQ(all[0].published_at, c.incoming_time) << c.name;
      EXPECT_EQ(all[0].post_type, "reply") << c.name;
    } else {
      EXPECT_NE(got, placeholder) << c.name;
      ASSERT_EQ(all.size(), 2u) << c.name;
      EXPECT_FALSE(all[0].post_id) << c.name;
      EXPECT_EQ(all[1].post_id, 700) << c.name;
    }
    // Either path starts exactly one index task, for the returned row.
    EXPECT_EQ(tasks_.take(), std::vector<StartedTask>{indexed_my_post(got)}) << c.name;
  }
}

TEST_F(MyPostsTest, PassiveConfirmationLogsEachComparisonAndTheMatch) {
  add_row(0, "远处", "2024-03-05 11:00:00");  // outside the window: not compared
  // near is 10 s away at similarity 0.4, so it is compared but rejected; taken is 8 s away with
  // the same text.
  const auto near = add_row(0, kAt04, "2024-03-05 12:00:10");
  const auto taken = add_row(0, kText, "2024-03-05 12:00:08");
  log_.clear();
  auto in = input(700, kText, "2024-03-05 12:00:00");
  // Comparisons are logged at debug level in local_id order, then the accepted one at info level;
  // the 11:00 row is an hour away and never appears.
  EXPECT_EQ(upsert(in), taken);
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{
                event(Level::kDebug, "[被动检测] 比对发言记录",
                      {{"local_id", near}, {"post_id", 700}, {"thread_id", 0}, {"user_hash", "me"},
                       {"existing_published_at", "2024-03-05 12:00:10"},
                       {"incoming_published_at", "2024-03-05 12:00:00"}, {"content", kText},
                       {"similarity", "0.4000"}, {"time_diff_secs", 10}}),
                event(Level::kDebug, "[被动检测] 比对发言记录",
                      {{"local_id", taken}, {"post_id", 700}, {"thread_id", 0}, {"user_hash", "me"},
                       {"existing_published_at", "2024-03-05 12:00:08"},
                       {"incoming_published_at", "2024-03-05 12:00:00"}, {"content", kText},
                       {"similarity", "1.0000"}, {"time_diff_secs", 8}}),
                event(Level::kInfo, "[被动检测] 成功匹配并确认占位记录",
                      {{"local_id", taken}, {"post_id", 700}, {"thread_id", 0}, {"user_hash", "me"},
                       {"forum_id", 0}, {"published_at", "2024-03-05 12:00:00"}, {"page_num", 0u},
                       {"content", kText}, {"similarity", "1.0000"}}),
            }));
}

TEST_F(MyPostsTest, OfTwoMatchingPlaceholdersTheOlderRowIsConfirmed) {
  const auto first = add_row(0, kText, "2024-03-05 12:00:01");
  const auto second = add_row(0, kText, "2024-03-05 12:00:02");
  // Both placeholders qualify. The first-added one, which is also the nearer, is confirmed, and
  // the other stays a placeholder.
  EXPECT_EQ(upsert(input(700, kText, "2024-03-05 12:00:00")), first);
  auto all = rows();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].post_id, 700);
  EXPECT_EQ(all[1].local_id, second);
  EXPECT_FALSE(all[1].post_id);
}

TEST_F(MyPostsTest, AKnownNumberTakesWhatTheRowLacksAndClearsSimilarPlaceholders) {
  const auto confirmed = add_row(700, kText, "2024-03-05 12:00:00");
  const auto similar_old = add_row(0, kText, "2020-01-01 00:00:00");
  const auto unrelated = add_row(0, "毫不相干", "2024-03-05 12:00:00");
  log_.clear();
  tasks_.take();

  // Nothing to take (the front end's upsert: no thread, page 0): no write.
  EXPECT_EQ(upsert(input(700, kText, "2024-03-05 12:00:00")), confirmed);
  EXPECT_TRUE(tasks_.take().empty());
  auto all = rows();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].local_id, unrelated);
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{event(
                              Level::kInfo, "[清理历史旧数据] 发现已存在确认记录，自动清理孤立的未确认占位记录",
                              {{"local_id", similar_old}, {"confirmed_local_id", confirmed},
                               {"post_id", 700}})}));

  // A thread and a page: taken, with the row's own image kept.
  sql("UPDATE my_posts SET img = 'keep' WHERE local_id = " + std::to_string(confirmed));
  auto in = input(700, kText, "");
  in.thread_id = 9;
  in.page_num = 3;
  in.ext = ".png";
  // Thread 9 and page 3 fill what the row lacked, and ext is taken. The input's empty img does not
  // replace the row's, and the change starts one index task.
  EXPECT_EQ(upsert(in), confirmed);
  all = rows();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].thread_id, 9);
  EXPECT_EQ(all[0].page_num, 3u);
  EXPECT_EQ(all[0].img, "keep");
  EXPECT_EQ(all[0].ext, ".png");
  EXPECT_EQ(tasks_.take(), std::vector<StartedTask>{indexed_my_post(confirmed)});

  // A row that has a thread keeps it.
  in.thread_id = 10;
  in.page_num = 0;
  // The row already has thread 9, so thread 10 is ignored, and page 0 brings nothing; therefore
  // there is no write and no task.
  EXPECT_EQ(upsert(in), confirmed);
  ASSERT_EQ(rows().size(), 2u);
  EXPECT_EQ(rows()[0].thread_id, 9);
  EXPECT_TRUE(tasks_.take().empty());
}

TEST_F(MyPostsTest, StoreFailuresCarryTheirContexts) {
  add_row(0, kText, "2024-03-05 12:00:00");
  sql("CREATE TRIGGER forced_update BEFORE UPDATE ON my_posts BEGIN SELECT RAISE(ABORT, 'forced'); END");
  sql("CREATE TRIGGER forced_insert BEFORE INSERT ON my_posts BEGIN SELECT RAISE(ABORT, 'forced'); END");
  // The triggers make every update and insert abort with 'forced'. A placeholder input matching
  // the stored row fails on the confirming update; the next input, far from it, fails on the
  // insert.
  auto confirm = upsert_my_post(store(), input(700, kText, "2024-03-05 12:00:00"));
  ASSERT_FALSE(confirm);
  EXPECT_EQ(confirm.error().chain_text(), "更新 MyPost 确认 ID 失败: forced");
  auto insert = upsert_my_post(store(), input(0, "别的", "2025-01-01 00:00:00"));
  ASSERT_FALSE(insert);
  EXPECT_EQ(insert.error().chain_text(), "插入 MyPost 失败: forced");
  sql("DROP TABLE my_posts");
  // With the table gone, a numbered input fails on its lookup by number and a placeholder fails on
  // its read of confirmed rows, each with its own context.
  const std::pair<std::int32_t, const char*> cases[] = {
      {700, "查询 MyPost by post_id 失败: no such table: my_posts"},
      {0, "查询已确认 MyPost 失败: no such table: my_posts"}};
  for (auto [post_id, want] : cases) {
    auto got = upsert_my_post(store(), input(post_id, kText, ""));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().chain_text(), want);
  }
  auto listed = list_my_posts(store(), false, "thread");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().chain_text(), "查询 MyPost 失败: no such table: my_posts");
}

TEST_F(MyPostsTest, BackfillingNumbers) {
  const auto row = add_row(0, kText, "2024-03-05 12:00:00");
  log_.clear();
  tasks_.take();
  // No such row: nothing happens.
  ASSERT_TRUE(update_my_post_ids(store(), 0, row + 100, 5, 6));
  // By local_id: both numbers are new.
  ASSERT_TRUE(update_my_post_ids(store(), 0, row, 800, 9));
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].post_id, 800);
  EXPECT_EQ(rows()[0].thread_id, 9);
  EXPECT_EQ(tasks_.take(), std::vector<StartedTask>{indexed_my_post(row)});
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{event(
                              Level::kInfo, "[回填发言 ID] 成功更新发言记录 ID",
                              {{"local_id", row}, {"user_hash", "me"}, {"post_id", 800},
                               {"thread_id", 9}, {"post_type", "reply"},
                               {"published_at", "2024-03-05 12:00:00"}, {"page_num", 0u},
                               {"content", kText}})}));
  // By post_id with the values it already has: no write, no log.
  log_.clear();
  ASSERT_TRUE(update_my_post_ids(store(), 800, 0, 800, 9));
  // Zero for a new number leaves the stored one in place, so this is no change either.
  ASSERT_TRUE(update_my_post_ids(store(), 800, 0, 0, 0));
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_TRUE(tasks_.take().empty());
}

TEST_F(MyPostsTest, LastPostMatching) {
  const auto now = parse_store_time("2024-03-05 12:00:15");
  api::LastPost last;
  last.id = 900;
  last.resto = 5;
  last.now = api::Timestamp{1709611200, 0};  // 2024-03-05 12:00:00 at UTC+08:00
  last.content = kText;
  struct Case {
    const char* name;
    bool is_thread;
    std::int32_t thread_id;
    std::int64_t nanos_later;
    const char* content;
    bool want;
  } cases[] = {
      {"reply to its thread, 15 s", false, 5, 0, kText, true},
      {"15.000000001 s", false, 5, -1, kText, false},
      {"another thread", false, 6, 0, kText, false},
      {"a new thread expects resto 0", true, 0, 0, kText, false},
      {"similarity exactly 0.4", false, 5, 0, kAt04, false},
      {"similarity just above", false, 5, 0, kAt0403, true},
  };
  for (const auto& c : cases) {
    auto l = last;
    // Moves the last post's time to 11:59:59.999999999, which is 15.000000001 s before now: one
    // nanosecond past the limit.
    if (c.nanos_later < 0) l.now = api::Timestamp{last.now.seconds - 1, 999'999'999};
    // A reply must name the last post's resto as its thread, a new thread needs resto 0, and the
    // similarity must exceed 0.4.
    EXPECT_EQ(last_post_matches(l, c.content, c.is_thread, c.thread_id, now), c.want) << c.name;
  }
}

TEST_F(MyPostsTest, RecordingASentPost) {
  // Thread 5 is archived in forum 42, so a reply to it can take that forum.
  add_thread({5, 42, "op"});
  const auto now = parse_store_time("2024-03-05 12:00:10");
  struct Case {
    const char* name;
    SentPost sent;
    MyPost want;  // local_id ignored
    const char* log_user_hash;
  } cases[] = {
      {"no last post, reply to an archived thread: placeholder with its forum",
       {"内容", false, 5, 0, 2, "me", "i", ".jpg", std::nullopt},
       {0, std::nullopt, 5, 2, "reply", 42, "me", "内容", "2024-03-05 12:00:10", "i", ".jpg"},
       "me"},
      {"no last post, thread not archived: no forum",
       {"内容", false, 6, 0, 1, "me", "", "", std::nullopt},
       {0, std::nullopt, 6, 1, "reply", std::nullopt, "me", "内容", "2024-03-05 12:00:10", "", ""},
       "me"},
      {"matching last post: confirmed",
       {"内容", false, 5, 3, 2, "me", "", "",
        api::LastPost{901, 5, api::Timestamp{1709611205, 0}, "srv", "", "", "", "内容", 0, 0}},
       {0, 901, 5, 2, "reply", 3, "srv", "内容", "2024-03-05 12:00:05", "", ""},
       "srv"},
      {"new thread: its own number as the thread",
       {"新串", true, 0, 3, 1, "me", "", "",
        api::LastPost{902, 0, api::Timestamp{1709611205, 0}, "me", "", "", "", "新串", 0, 0}},
       {0, 902, 902, 1, "thread", 3, "me", "新串", "2024-03-05 12:00:05", "", ""},
       "me"},
  };
  for (const auto& c : cases) {
    sql("DELETE FROM my_posts");
    log_.clear();
    // Without a last post the row is a placeholder stamped with now. Case 1 takes forum 42 from
    // archived thread 5, while unarchived thread 6 leaves the forum absent. A matching last post
    // confirms the row with the server's number, hash and time (five seconds after 12:00:00); a
    // new thread uses its own number as its thread id.
    record_sent_post(store(), c.sent, now);
    auto all = rows();
    ASSERT_EQ(all.size(), 1u) << c.name;
    MyPost got = all[0];
    got.local_id = 0;
    EXPECT_EQ(got, c.want) << c.name;
    const auto lines = log_.with_message("[主动补录] 写入发言记录");
    // Exactly one summary line per record, under the tasks' log target and with the user hash
    // actually stored.
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0], event(Level::kInfo, "[主动补录] 写入发言记录",
                              {{"post_id", c.want.post_id.value_or(0)},
                               {"thread_id", c.want.thread_id.value_or(0)},
                               {"user_hash", c.log_user_hash},
                               {"is_thread", c.sent.is_thread},
                               {"confirmed", c.want.post_id.has_value()}},
                              kMyPostTasksLogTarget))
        << c.name;
  }
}

TEST_F(MyPostsTest, DetectingOwnPostsOnAPage) {
  std::vector<SeenPost> page = {
      {801, 4, "me", "一", "", "", api::Timestamp{1709611200, 0}},
      {802, 4, "other", "二", "", "", api::Timestamp{1709611201, 0}},
      {803, 4, "", "三", "", "", api::Timestamp{1709611202, 0}},
  };
  // No cookies, or only empty ones: nothing is written.
  detect_own_posts(store(), page, 7, 2, false);
  set_cookies({""});
  detect_own_posts(store(), page, 7, 2, false);
  EXPECT_TRUE(rows().empty());

  set_cookies({"me", ""});
  // Only 801 matches "me". Its thread and page come from the call, and its forum and time come
  // from the seen post.
  detect_own_posts(store(), page, 7, 2, false);
  auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].post_id, 801);
  EXPECT_EQ(all[0].thread_id, 7);
  EXPECT_EQ(all[0].page_num, 2u);
  EXPECT_EQ(all[0].forum_id, 4);
  EXPECT_EQ(all[0].published_at, "2024-03-05 12:00:00");

  // The thread's own post: its number is its thread.
  sql("DELETE FROM my_posts");
  // Passing the first post as the thread's own post, with thread 801, stores it with type thread.
  detect_own_posts(store(), std::span(page).first(1), 801, 1, true);
  all = rows();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].post_type, "thread");
  EXPECT_EQ(all[0].thread_id, 801);
}

// ---- listing ----

class ListMyPostsTest : public MyPostsTest {
 protected:
  // Returns the listed local ids in the listing's order; a failure is flagged and yields none.
  std::vector<std::int32_t> listed(bool filter = false, std::string_view type = "") {
    auto got = list_my_posts(store(), filter, type);
    EXPECT_TRUE(got) << got.error().chain_text();
    std::vector<std::int32_t> ids;
    for (const auto& r : got.value_or(std::vector<MyPost>{})) ids.push_back(r.local_id);
    return ids;
  }
  void add_archived_reply(std::int32_t id, std::int32_t thread_id, std::string_view user_hash,
                          std::string_view content, std::string_view published_at) {
    add_reply(id, thread_id, user_hash);
    // Sets the reply's content and time by SQL and puts it on page 3, which confirmed rows then
    // carry.
    sql("UPDATE replies SET content = '" + std::string(content) + "', published_at = '" +
        std::string(published_at) + "', page_num = 3 WHERE id = " + std::to_string(id));
  }
};

TEST_F(ListMyPostsTest, AnEmptyTableListsNothing) {
  // An empty table is not an error and logs no cleanup.
  EXPECT_TRUE(listed().empty());
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ListMyPostsTest, APlaceholderIsConfirmedByTheUsersArchivedReply) {
  set_cookies({"me"});
  add_thread({40, 4, "someone"});
  add_archived_reply(41, 40, "me", "我的回复", "2024-03-05 12:00:03");
  add_archived_reply(42, 40, "other", "我的回复", "2024-03-05 12:00:03");
  // The text matches replies 41 and 42, but only 41 is by the configured cookie; the placeholder
  // has forum 9 and no thread.
  const auto p = add_row(0, "我的回复", "2024-03-05 12:00:00", "reply", 0, 9);
  log_.clear();
  tasks_.take();

  // Listing confirms the row in place. Number, thread, page and time come from reply 41, the
  // placeholder's own forum 9 is kept, the store is updated and one index task starts.
  auto got = list_my_posts(store(), false, "");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  const MyPost want{p, 41, 40, 3, "reply", 9, "me", "我的回复", "2024-03-05 12:00:03", "", ""};
  EXPECT_EQ((*got)[0], want);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0], want);
  EXPECT_EQ(tasks_.take(), std::vector<StartedTask>{indexed_my_post(p)});
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{event(
                              Level::kInfo, "[对账] 成功匹配未确认记录并回填",
                              {{"local_id", p}, {"post_id", 41}, {"thread_id", 40},
                               {"page_num", 3u}, {"forum_id", 9},
                               {"published_at", "2024-03-05 12:00:03"},
                               {"similarity", "1.0000"}, {"content", "我的回复"}})}));
}

TEST_F(ListMyPostsTest, ReconciliationScenarios) {
  struct Case {
    const char* name;
    const char* placeholder_time;
    std::vector<std::string> cookies;
    // The archive: a reply 41 in thread 40 (forum 4) and the thread 50
    // itself (forum 5), both by "me".
    const char* reply_content;
    const char* thread_content;
    std::optional<std::int32_t> want_post_id;
    std::uint32_t want_page;
    std::optional<std::int32_t> want_forum;
  } cases[] = {
      {"reply met first on equal scores", "2024-03-05 12:00:00", {"me"}, "同样", "同样", 41, 3,
       std::nullopt},
      {"thread scores higher", "2024-03-05 12:00:00", {"me"}, "不一样的东西", "同样", 50, 1, 5},
      {"no cookies: left alone", "2024-03-05 12:00:00", {}, "同样", "同样", std::nullopt, 0,
       std::nullopt},
      {"outside the window", "2024-03-05 11:59:40", {"me"}, "同样", "同样", std::nullopt, 0,
       std::nullopt},
      {"no time: the most similar, even at 0", "", {"me"}, "zzzz", "yyyy", 41, 3, std::nullopt},
  };
  // A reply confirms without a forum, while a thread confirms with its own forum and page 1, and
  // the reply wins on equal scores. The 11:59:40 placeholder is 22 s from both archive posts and
  // stays unmatched. The untimed placeholder is still matched, even at similarity 0, and so gains
  // a time instead of being deleted.
  for (const auto& c : cases) {
    sql("DELETE FROM replies; DELETE FROM threads; DELETE FROM my_posts");
    set_cookies(c.cookies);
    add_thread({40, 4, "someone"});
    add_thread({50, 5, "me", "", "", "2024-03-05 12:00:02"});
    sql(std::string("UPDATE threads SET content = '") + c.thread_content + "' WHERE id = 50");
    add_archived_reply(41, 40, "me", c.reply_content, "2024-03-05 12:00:02");
    add_row(0, "同样", c.placeholder_time);
    auto got = list_my_posts(store(), false, "");
    ASSERT_TRUE(got) << c.name;
    // An untimed placeholder left unmatched would be deleted by the listing, so the expectation is
    // an empty list.
    if (!c.want_post_id && std::string_view(c.placeholder_time).empty()) {
      EXPECT_TRUE(got->empty()) << c.name;
      continue;
    }
    ASSERT_EQ(got->size(), 1u) << c.name;
    EXPECT_EQ((*got)[0].post_id, c.want_post_id) << c.name;
    EXPECT_EQ((*got)[0].page_num, c.want_page) << c.name;
    EXPECT_EQ((*got)[0].forum_id, c.want_forum) << c.name;
  }
}

TEST_F(ListMyPostsTest, APlaceholderWhoseNumberIsHeldElsewhereIsDeleted) {
  set_cookies({"me"});
  add_thread({40, 4, "someone"});
  add_archived_reply(41, 40, "me", "同样", "2024-03-05 12:00:02");
  const auto confirmed = add_row(41, "同样", "2024-03-05 12:00:02");
  const auto p = add_row(0, "同样", "2024-03-05 12:00:00");
  log_.clear();
  // The placeholder matches reply 41, but confirmed already holds 41, so the placeholder is
  // deleted rather than given a duplicate number.
  EXPECT_EQ(listed(), std::vector<std::int32_t>{confirmed});
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{event(
                              Level::kInfo,
                              "[对账] 数据库中已存在该 post_id 的确认记录，自动删除多余的未确认占位记录",
                              {{"unconfirmed_local_id", p}, {"confirmed_local_id", confirmed},
                               {"post_id", 41}})}));
}

TEST_F(ListMyPostsTest, RowsWithoutATimeAreDeleted) {
  const auto kept = add_row(0, "有时间", "2024-03-05 12:00:00");
  const auto blank = add_row(0, "空白", " ");  // blanks are a time text here
  const auto gone = add_row(500, "没时间的内容", "");
  log_.clear();
  // Only the row whose time is the empty string, which also has post 500, is deleted and logged;
  // the timed and blank rows stay.
  EXPECT_EQ(listed(), (std::vector<std::int32_t>{kept, blank}));
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{event(
                              Level::kInfo, "[清理旧数据] 自动删除 published_at 为空的异常发言记录",
                              {{"local_id", gone}, {"user_hash", "me"}, {"content", "没时间的内容"}})}));

  // A failed delete keeps them listed.
  add_row(0, "又一条", "");
  sql("CREATE TRIGGER forced BEFORE DELETE ON my_posts BEGIN SELECT RAISE(ABORT, 'forced'); END");
  // With deletes blocked, the untimed row stays and is listed with the other two.
  EXPECT_EQ(listed().size(), 3u);
}

TEST_F(ListMyPostsTest, OrderAndOneRowPerNumber) {
  sql("DROP INDEX index_my_posts_by_post_id");  // an older file without the unique index
  const auto a = add_row(1, "a", "2024-03-05 12:00:00");
  const auto b = add_row(2, "b", "2024-03-06 12:00:00");
  const auto dup_older = add_row(2, "b", "2024-03-01 12:00:00");
  const auto c = add_row(3, "c", "2024-03-04 12:00:00");
  const auto dup_same_time = add_row(3, "c", "2024-03-04 12:00:00");
  const auto p1 = add_row(0, "p1", "2024-03-07 12:00:00");
  const auto p2 = add_row(0, "p2", "2024-03-02 12:00:00");
  // Confirmed rows come first, newest first, then placeholders, newest first, so p1 follows
  // despite being the newest overall. For a duplicated number one row is kept: the newer (b over
  // dup_older), or on equal times the later-added (dup_same_time over c). The others are deleted
  // from the store.
  EXPECT_EQ(listed(), (std::vector<std::int32_t>{b, a, dup_same_time, p1, p2}));
  std::vector<std::int32_t> left;
  for (const auto& r : rows()) left.push_back(r.local_id);
  EXPECT_EQ(left, (std::vector<std::int32_t>{a, b, dup_same_time, p1, p2}));
  (void)dup_older;
  (void)c;

  // A failed delete of duplicates is logged; they are left out anyway.
  add_row(1, "a", "2024-01-01 00:00:00");
  sql("CREATE TRIGGER forced BEFORE DELETE ON my_posts BEGIN SELECT RAISE(ABORT, 'forced'); END");
  log_.clear();
  // The extra row for number 1 stays stored but is still left out of the listing, and the failed
  // delete is logged once as a warning.
  EXPECT_EQ(listed(), (std::vector<std::int32_t>{b, a, dup_same_time, p1, p2}));
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{event(Level::kWarn, "批量删除重复的 MyPost 记录失败",
                                                          {{"error", "forced"}})}));
}

TEST_F(ListMyPostsTest, FilteringByTypeIsExact) {
  const auto r = add_row(1, "a", "2024-03-05 12:00:00", "reply");
  const auto t = add_row(2, "b", "2024-03-05 12:00:01", "thread");
  add_row(3, "c", "2024-03-05 12:00:02", "Reply");
  // The type filter compares exactly, so "Reply" matches neither type; with filtering off the type
  // is ignored.
  EXPECT_EQ(listed(true, "reply"), std::vector<std::int32_t>{r});
  EXPECT_EQ(listed(true, "thread"), std::vector<std::int32_t>{t});
  EXPECT_EQ(listed(false, "thread").size(), 3u);
}

TEST_F(ListMyPostsTest, ConcurrentListingsRepairOnce) {
  set_cookies({"me"});
  add_thread({40, 4, "someone"});
  std::vector<std::int32_t> placeholders;
  // Eight placeholders a minute apart, each matching exactly one archived reply by "me".
  for (std::int32_t i = 0; i < 8; ++i) {
    const std::string text = "第" + std::to_string(i) + "条回复的内容";
    const std::string time = "2024-03-05 12:0" + std::to_string(i) + ":00";
    add_archived_reply(41 + i, 40, "me", text, time);
    placeholders.push_back(add_row(0, text, time));
  }
  log_.clear();
  tasks_.take();
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([this] {
      // Each thread works through its own copy of the store handle.
      LocalStore mine = store();
      auto got = list_my_posts(mine, false, "");
      EXPECT_TRUE(got && got->size() == 8u);
    });
  }
  for (auto& t : readers) t.join();
  // Each placeholder confirmed once, by whichever call came first.
  EXPECT_EQ(log_.with_message("[对账] 成功匹配未确认记录并回填").size(), 8u);
  // One index task per placeholder, not one per listing.
  EXPECT_EQ(tasks_.take().size(), 8u);
  const auto all = rows();
  ASSERT_EQ(all.size(), 8u);
  for (const auto& row : all) EXPECT_TRUE(row.post_id) << row.local_id;
}

TEST_F(ListMyPostsTest, RowsAreReadOnlyAfterTheLockIsTaken) {
  const auto first = add_row(1, "a", "2024-03-05 12:00:00");
  std::vector<std::int32_t> got;
  std::thread reader;
  {
    std::lock_guard lock(MY_POSTS_LOCK);
    // The reader blocks on MY_POSTS_LOCK while row 2 is added; if it read rows before taking the
    // lock, it would miss that row.
    reader = std::thread([&] { got = listed(); });
    // Whatever the reader does before the lock, a row written while another
    // call holds it must be in its answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    add_row(2, "b", "2024-03-05 12:00:01");
  }
  reader.join();
  ASSERT_EQ(got.size(), 2u);
  // Newest first: row 2 at 12:00:01 comes before the first row.
  EXPECT_EQ(got[1], first);
}

}  // namespace
}  // namespace orvel::core::storage::db
