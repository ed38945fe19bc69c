// The browsing handlers against a store on disk and the fake forum: where
// each answer comes from, the statuses of failures, and the rules of the
// replay check and the archive answer.
#include "core/src/handlers/forums.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "core/src/handlers/converters.h"
#include "core/src/handlers/threads.h"
#include "core/src/models/db/store_time.h"
#include "core/src/storage/db/forum_list.h"
#include "core/tests/api/client_test_env.h"
#include "core/tests/handlers/forum_handler_fixture.h"
#include "core/tests/storage/db/store_fixture.h"

namespace orvel::core::handlers {
namespace {

namespace memory = storage::memory;
using base::JsonArray;
using base::JsonObject;
using base::JsonValue;
using core::testing::forum;

// Builds one forum entry in the forum's JSON shape. The caller picks id, fgroup and sort;
// createdAt is the forum's +08:00 time, which the list test expects back as 2012-01-01 00:00:00 in
// UTC.
JsonObject forum_json(std::int32_t id, std::int32_t fgroup, std::int32_t sort) {
  return {{"id", id},
          {"fgroup", fgroup},
          {"sort", sort},
          {"name", "版" + std::to_string(id)},
          {"showName", ""},
          {"msg", "m"},
          {"interval", 30},
          {"safe_mode", 0},
          {"auto_delete", 0},
          {"thread_count", 9},
          {"permission_level", 0},
          {"forum_fuse_id", 0},
          {"createdAt", "2012-01-01 08:00:00"},
          {"updateAt", "2012-01-01 08:00:00"},
          {"status", "n"}};
}

// Two groups, the second with the smaller sort, so that the forum's order
// and the stored order differ.
std::string two_groups_json() {
  // Group 4 has sort 2 and lists forum 20 (sort 2) before forum 21 (sort 1), while group 5 has
  // sort 1. The forum's order is therefore 4, 20, 21, 5, 30, and sorting both levels by sort gives
  // 5, 30, 4, 21, 20. Forum 20 carries fgroup 7, yet the stored copy still lists it under group 4.
  JsonArray groups{
      JsonObject{{"id", 4}, {"sort", 2}, {"name", "综合"}, {"status", "n"},
                 {"forums", JsonArray{forum_json(20, 7, 2), forum_json(21, 4, 1)}}},
      JsonObject{{"id", 5}, {"sort", 1}, {"name", "其他"}, {"status", "n"},
                 {"forums", JsonArray{forum_json(30, 5, 1)}}},
  };
  // The compact text becomes the body that answer() wraps.
  return base::to_json_compact(JsonValue(std::move(groups)));
}

// Wraps a body as one scripted reply of the fake forum: status 200, with the body carried as a
// JSON string so its quotes are escaped. The refusal test below writes the same shape by hand.
std::string answer(std::string_view body) {
  std::string out = R"({"status":200,"body":)";
  base::append_json_string(out, body);
  return out + "}";
}

// Flattens a list into each group's id followed by its forums' ids. One comparison then checks
// both the group order and the order inside each group.
std::vector<std::int32_t> ids(const v1::ForumListResponse& list) {
  std::vector<std::int32_t> out;
  for (const auto& g : list.groups()) {
    out.push_back(g.id());
    for (const auto& f : g.forums()) out.push_back(f.id());
  }
  return out;
}

class ForumHandlersTest : public testing::ForumHandlerTest {
 protected:
  void SetUp() override {
    ForumHandlerTest::SetUp();
    // The forum-list cache lives outside the fixture, so a list cached by an earlier test would
    // answer before the store or the forum. Removing its single entry makes each test start cold.
    memory::forum_list_cache().remove(memory::SingleKey{});
  }

  // Runs get_forum_list on the suite's runtime and hands back its reply. force maps to
  // force_refresh, which goes past the cache and the stored copy.
  rpc::Reply<v1::ForumListResponse> forum_list(bool force) {
    v1::GetForumListRequest request;
    request.set_force_refresh(force);
    return core::testing::run_on_runtime([&]() -> asio::awaitable<rpc::Reply<v1::ForumListResponse>> {
      co_return co_await get_forum_list(context_, request);
    });
  }
  // Counts the requests the fake forum has seen on the list path. The tests read it to tell
  // whether the forum or a local copy answered.
  std::size_t asked() { return forum().requests("/api/getForumList").size(); }
};

TEST_F(ForumHandlersTest, forum_list_from_cache_then_store_then_forum) {
  forum().set_default("/api/getForumList", answer(two_groups_json()));
  // An empty store: the forum is asked, its order answered and stored.
  auto first = forum_list(false);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(ids(*first), (std::vector<std::int32_t>{4, 20, 21, 5, 30}));
  // The forum's time at +08:00, written in UTC.
  EXPECT_EQ(first->groups(0).forums(0).created_at(), "2012-01-01 00:00:00");
  EXPECT_EQ(asked(), 1u);
  // The cache answers next.
  auto second = forum_list(false);
  ASSERT_TRUE(second);
  EXPECT_EQ(ids(*second), ids(*first));
  EXPECT_EQ(asked(), 1u);
  // Without the cache (a restart), the stored copy answers, in sort order.
  memory::MemoryStore::invalidate(memory::MemoryStore::kLists, 0, 0, 0, 0, "");
  auto stored = forum_list(false);
  ASSERT_TRUE(stored);
  // The stored copy comes back ordered by sort at both levels: group 5 (sort 1) before group 4
  // (sort 2), and inside group 4 forum 21 (sort 1) before forum 20.
  EXPECT_EQ(ids(*stored), (std::vector<std::int32_t>{5, 30, 4, 21, 20}));
  EXPECT_EQ(asked(), 1u);
  // A forced refresh always asks.
  ASSERT_TRUE(forum_list(true));
  EXPECT_EQ(asked(), 2u);
}

TEST_F(ForumHandlersTest, a_failed_forced_refresh_answers_14_and_keeps_the_cached_list) {
  forum().set_default("/api/getForumList", answer(two_groups_json()));
  ASSERT_TRUE(forum_list(false));
  // Pointing the API base at a port that refuses connections makes the forced fetch fail before
  // any HTTP answer. The handler reports that as code 14, not the 13 it gives when the forum did
  // answer.
  AppConfig config;
  config.base_api_url = "https://127.0.0.1:" + std::to_string(core::testing::refused_port());
  core::testing::use_config(config);
  auto refreshed = forum_list(true);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().code, 14);
  EXPECT_TRUE(refreshed.error().message.starts_with("API 请求出错｜网络请求异常："))
      << refreshed.error().message;
  // The list cached before the refresh still answers.
  auto plain = forum_list(false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(ids(*plain), (std::vector<std::int32_t>{4, 20, 21, 5, 30}));
}

TEST_F(ForumHandlersTest, the_forums_refusal_answers_13_as_an_api_error) {
  // One scripted answer whose body is the forum's error object. The handler carries its error text
  // into the message and answers code 13.
  forum().script("/api/getForumList", R"([{"status":200,"body":"{\"success\":false,\"error\":\"禁止访问\"}"}])");
  auto refused = forum_list(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 13);
  EXPECT_EQ(refused.error().message, "API 请求出错｜API error: 禁止访问");
}

TEST_F(ForumHandlersTest, a_failed_save_is_logged_and_the_fetched_list_still_answered) {
  forum().set_default("/api/getForumList", answer(two_groups_json()));
  // The trigger aborts only the insert of group 5, so the save fails partway. The handler logs one
  // line and still answers the fetched list, and loading afterwards finds nothing, so no part of
  // the failed save is readable.
  sql("CREATE TRIGGER refuse_group BEFORE INSERT ON forum_groups WHEN NEW.id = 5 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  base::testing::CapturedLog log;
  auto r = forum_list(false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(ids(*r), (std::vector<std::int32_t>{4, 20, 21, 5, 30}));
  EXPECT_EQ(core::testing::lines_with(log, "版块列表归档写入 SQLite 失败").size(), 1u);
  auto loaded = storage::db::load_forum_list(store());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->empty());
}

// What a failed fetch answers, as the forum fails: the code tells the
// front end whether trying again may help.
TEST_F(ForumHandlersTest, error_to_status_table_against_the_forum) {
  // Forum 4, page 1, with force_refresh set, so each case goes to the forum and not to a cached
  // page.
  const auto thread_list = [&] {
    v1::GetForumThreadListRequest request;
    request.set_forum_id(4);
    request.set_page(1);
    request.set_force_refresh(true);
    return core::testing::run_on_runtime([&]() -> asio::awaitable<rpc::Reply<v1::ThreadListResponse>> {
      co_return co_await get_forum_thread_list(context_, request);
    });
  };
  // Each case pairs the fake forum's behaviour with the code and the message prefix the handler
  // should answer.
  const struct {
    std::string name;
    std::string response;  // the fake forum's answer to every attempt; "" for a refused port
    int code;
    std::string message_start;
  } cases[] = {
      {"refused port", "", 14, "API 请求出错｜网络请求异常："},
      {"reset mid-body", R"({"status":200,"body":"[1,2,3,4,5,6,7,8,9]","cut_after":3})", 13,
       "API 请求出错｜调用 /showf 接口失败: 读取响应体异常"},
      {"404", R"({"status":404,"body":"not here"})", 13, "API 请求出错｜调用 /showf 接口失败: 服务端返回 HTTP 404"},
      {"forum error object", answer(R"({"success":false,"error":"版块不存在"})"), 13,
       "API 请求出错｜API error: 版块不存在"},
  };
  // Calling use_fake_forum at the top of each pass keeps one case's setup, such as the
  // refused-port config, from carrying into the next case.
  for (const auto& c : cases) {
    core::testing::use_fake_forum();
    if (c.response.empty()) {
      AppConfig config;
      config.base_api_url = "https://127.0.0.1:" + std::to_string(core::testing::refused_port());
      core::testing::use_config(config);
    } else {
      // cut_after makes the fake forum break the body off partway. That counts as a failed body
      // read and gets code 13, the same code as an HTTP 404.
      forum().set_default("/api/showf", c.response);
    }
    auto r = thread_list();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name << ": " << r.error().message;
    EXPECT_TRUE(r.error().message.starts_with(c.message_start)) << c.name << ": " << r.error().message;
  }
}

TEST(ReplayCheck, the_smallest_matching_page_below_or_the_page_itself) {
  // Maps each page number to the ids it showed. Pages 3, 4 and 5 show the same ids in the same
  // order, and pages 7 and 8 are both empty.
  const memory::ForumPageState state = {
      {1, {10, 11}}, {3, {30, 31}}, {4, {30, 31}}, {5, {30, 31}}, {7, {}}, {8, {}},
  };
  const struct {
    std::int32_t page;
    std::vector<std::int32_t> ids;
    std::optional<std::int32_t> want;
  } cases[] = {
      {5, {30, 31}, 3},             // pages 3 and 4 repeat before it
      {3, {30, 31}, 3},             // only later pages match: the page itself
      {1, {10, 11}, std::nullopt},  // its own entry does not count
      {2, {11, 10}, std::nullopt},  // same ids, other order
      {8, {}, 7},                   // two empty pages match
      {INT32_MAX, {30, 31}, 3},
      {INT32_MIN, {30, 31}, INT32_MIN},
  };
  // replayed_page looks for other pages with the same ids in the same order. It answers the
  // smallest such page below the asked one; if only later pages match, the asked page itself;
  // otherwise nothing. For page 5, pages 3 and 4 match, so the answer is 3. For INT32_MIN every
  // match lies above, so the answer is the page itself.
  for (const auto& c : cases) EXPECT_EQ(replayed_page(state, c.page, c.ids), c.want) << c.page;
}

TEST(ReplayCheck, the_notice_names_the_page_after_the_source) {
  base::testing::CapturedLog log;
  // log_page_replay returns the notice for the page after its argument, and the second argument
  // picks the guest-mode wording. INT32_MAX gives 2147483648, so the addition does not wrap at 32
  // bits.
  EXPECT_EQ(log_page_replay(4, false), "检测到第 5 页起内容重复，已到达有意义的最大页数。");
  EXPECT_EQ(log_page_replay(6, true), "检测到第 7 页起内容重复，可能是游客模式，需应用有效饼干。");
  EXPECT_EQ(log_page_replay(INT32_MAX, false), "检测到第 2147483648 页起内容重复，已到达有意义的最大页数。");
  // The log line names page 5, from the call with source page 4, and it appears once.
  EXPECT_EQ(log.count("检测到重放：第 5 页起内容与之前的页完全相同（疑似到达该版块可浏览的页数上限）。"), 1u);
}

// expected_archived_replies counts on pages of 19. With 40 replies the pages hold 19, 19 and 2,
// and page 4, past the end, answers the last page's 2. With 38 replies the last page is full, so
// page 3 answers 19. No replies answers 0, and a page below 1 answers 19.
TEST(ArchiveAnswer, replies_expected_on_a_page) {
  const struct {
    std::uint32_t reply_count;
    std::int32_t page;
    std::int64_t want;
  } cases[] = {
      {40, 2, 19}, {40, 3, 2},  {40, 4, 2},  {38, 2, 19}, {38, 3, 19}, {0, 1, 0},
      {0, 5, 0},   {0, 0, 19},  {0, -1, 19}, {1, 1, 1},   {19, 1, 19}, {20, 1, 19},
      {20, 2, 1},  {UINT32_MAX, INT32_MAX, 4294967295 % 19}, {UINT32_MAX, INT32_MIN, 19},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expected_archived_replies(c.reply_count, c.page), c.want) << c.reply_count << " " << c.page;
  }
}

TEST(ArchiveAnswer, an_archive_is_recent_when_fresh_and_at_most_1800_seconds_old) {
  const auto now = std::chrono::system_clock::now();
  // cached_at is written from now floored to whole seconds, and the same floored now is passed in.
  // The 1800- and 1801-second cases therefore land exactly on either side of the limit.
  const auto at = [&](std::chrono::seconds ago, bool fresh) {
    models::db::Thread row;
    row.fresh = fresh;
    row.cached_at = models::db::format_store_time(std::chrono::floor<std::chrono::seconds>(now) - ago);
    return archive_is_recent(row, std::chrono::floor<std::chrono::seconds>(now));
  };
  EXPECT_TRUE(at(std::chrono::seconds(600), true));
  EXPECT_TRUE(at(std::chrono::seconds(1800), true));
  EXPECT_FALSE(at(std::chrono::seconds(1801), true));
  // A row not marked fresh is not recent, even when it is only 600 seconds old.
  EXPECT_FALSE(at(std::chrono::seconds(600), false));
  EXPECT_TRUE(at(std::chrono::seconds(-3600), true));  // in the future
}

TEST(PostConversion, times_are_written_in_utc_without_a_zone_shift) {
  const struct {
    std::int64_t seconds;
    std::string want;
  } cases[] = {
      {0, "1970-01-01 00:00:00"},
      {1700000000, "2023-11-14 22:13:20"},
      {-1, "1969-12-31 23:59:59"},
      {INT64_MAX, "9999-12-31 23:59:59"},
      {INT64_MIN, "0001-01-01 00:00:00"},
  };
  // Seconds since the epoch print as UTC. The int64 extremes clamp to the first second of year 1
  // and the last second of year 9999, and -1 lands on the second before the epoch.
  for (const auto& c : cases) EXPECT_EQ(utc_time_text({c.seconds, 0}), c.want) << c.seconds;
}

}  // namespace
}  // namespace orvel::core::handlers
