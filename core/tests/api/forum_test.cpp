// The forum's list endpoints, thread pages and quoted posts against the
// counting fake forum: what goes out, what is cached, and the error texts.
#include "core/src/api/forum.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/json.h"
#include "core/src/api/thread.h"
#include "core/src/storage/memory/caches.h"
#include "core/tests/api/client_test_env.h"

namespace orvel::core::testing {
namespace {

namespace memory = storage::memory;
namespace wire = models::api;

using base::JsonArray;
using base::JsonObject;
using base::JsonValue;

// The forum's timestamp text, shared by every post built here.
constexpr std::string_view kNow = "2024-03-05(二)21:07:09";

// One post as the forum sends it; quoted posts from /api/ref are built without fid.
JsonObject post_json(int id, bool with_fid = true) {
  JsonObject o{{"id", id},         {"user_hash", "abc"}, {"name", "无名氏"}, {"title", "无标题"},
               {"content", "hi"},  {"now", kNow},        {"img", ""},        {"ext", ""},
               {"admin", 0}};
  if (with_fid) o.emplace_back("fid", 4);
  return o;
}

std::string page_json(int id) {
  JsonObject head = post_json(id);
  // The head carries its replies under "Replies": two posts numbered id + 1 and id + 2.
  head.emplace_back("Replies", JsonArray{post_json(id + 1), post_json(id + 2)});
  return base::to_json_compact(JsonValue(std::move(head)));
}

// One group holding the single forum 4, whose fgroup echoes the group id so a test can see the
// decoded value.
std::string groups_json(int group_id) {
  JsonObject forum{{"id", 4},           {"fgroup", group_id}, {"sort", 1},        {"name", "综合版1"},
                   {"showName", ""},    {"msg", "m"},         {"interval", 30},   {"safe_mode", 0},
                   {"auto_delete", 0},  {"thread_count", 9},  {"permission_level", 0},
                   {"forum_fuse_id", 0}, {"createdAt", "2012-01-01 00:00:00"},
                   {"updateAt", "2012-01-01 00:00:00"},      {"status", "n"}};
  JsonObject group{{"id", group_id}, {"sort", 1}, {"name", "综合"}, {"status", "n"},
                   {"forums", JsonArray{std::move(forum)}}};
  return base::to_json_compact(JsonValue(JsonArray{std::move(group)}));
}

// A fake forum answer: {"status": s, "body": b, ...more}.
std::string answer(std::string_view body, int status = 200, std::string_view more = "") {
  // The body goes in as a JSON string, so the fake forum sends exactly these bytes; more is
  // spliced in raw, for example "hold":"page".
  std::string out = R"({"status":)" + std::to_string(status) + R"(,"body":)";
  base::append_json_string(out, body);
  if (!more.empty()) out += "," + std::string(more);
  return out + "}";
}

// A one-answer script, taken by the next request to that path.
std::string one(std::string_view body, int status = 200, std::string_view more = "") {
  return "[" + answer(body, status, more) + "]";
}

class ForumApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_fake_forum();
    // Empties every cache these endpoints fill so tests do not see each other's entries: the lists
    // through invalidate, the page and reference caches by removing every entry.
    memory::MemoryStore::invalidate(memory::MemoryStore::kLists, 0, 0, 0, 0, "");
    memory::thread_page_cache().remove_if([](const auto&) { return true; });
    memory::reference_cache().remove_if([](const auto&) { return true; });
  }

  // Points the API base at a port where nothing listens.
  void forum_down() {
    AppConfig config;
    // refused_port gives a port with no listener, so every request fails to connect.
    config.base_api_url = "https://127.0.0.1:" + std::to_string(refused_port());
    use_config(config);
  }

  std::size_t sent(std::string_view path) { return forum().requests(path).size(); }
  std::string query_of(std::string_view path, std::size_t i = 0) {
    auto r = forum().requests(path);
    // An empty string when fewer than i + 1 requests were recorded, so a missing request shows as
    // a plain mismatch.
    return i < r.size() ? r[i].find("query")->as_string() : "";
  }
};

base::Result<wire::ThreadPage> thread_page(std::int32_t id, std::int32_t page, bool po_only) {
  // The captured arguments stay alive because run_on_runtime waits for the coroutine's result.
  return run_on_runtime([&]() -> asio::awaitable<base::Result<wire::ThreadPage>> {
    co_return co_await api::fetch_thread_page_cached(id, page, po_only);
  });
}

base::Result<std::vector<wire::ForumGroup>> forum_list(bool force) {
  return run_on_runtime([&]() -> asio::awaitable<base::Result<std::vector<wire::ForumGroup>>> {
    co_return co_await api::fetch_forum_list(force);
  });
}

// ---- forum list ----

TEST_F(ForumApiTest, the_forum_list_is_fetched_once_then_served_from_its_cache) {
  forum().set_default("/api/getForumList", answer(groups_json(4)));
  auto first = forum_list(false);
  ASSERT_TRUE(first) << first.error().chain_text();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].forums.at(0).fgroup, 4);
  auto second = forum_list(false);
  ASSERT_TRUE(second);
  // The second read equals the first, and no second request went out.
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(sent("/api/getForumList"), 1u);
  // A forced fetch asks the forum even with a full cache.
  ASSERT_TRUE(forum_list(true));
  EXPECT_EQ(sent("/api/getForumList"), 2u);
  // Dropping the lists makes the next call ask again.
  memory::MemoryStore::invalidate(memory::MemoryStore::kLists, 0, 0, 0, 0, "");
  ASSERT_TRUE(forum_list(false));
  EXPECT_EQ(sent("/api/getForumList"), 3u);
}

// With an error field set, a refusal reads as an API error whatever the success flag says, and a
// bare string is a refusal too; an object of no known shape gives the decoder's text and the raw
// body.
TEST_F(ForumApiTest, the_forum_list_refusals_read_as_api_errors_like_every_endpoint) {
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"success":false,"error":"没有权限"})", "API error: 没有权限"},
      {R"({"success":true,"error":"奇怪"})", "API error: 奇怪"},
      {R"("维护中")", "API error: 维护中"},
      {R"({"x":1})", "调用 getForumList 接口失败: JSON 解析异常 (data did not match any variant of untagged enum "
                     "ApiResponse); 原始响应体: {\"x\":1}"},
  };
  for (const auto& c : cases) {
    // Each case is scripted for one request and fetched with force, so the cache cannot answer.
    forum().script("/api/getForumList", one(c.body));
    auto r = forum_list(true);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().chain_text(), c.error) << c.body;
  }
  // Nothing of it was cached.
  forum().script("/api/getForumList", one("[]"));
  // Unforced, yet a request goes out: none of the four failures was stored.
  auto empty = forum_list(false);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // An empty list is cached like any other.
  ASSERT_TRUE(forum_list(false));
  // Four forced requests plus one for the empty list; the last call is served from the cache.
  EXPECT_EQ(sent("/api/getForumList"), 5u);
}

TEST_F(ForumApiTest, a_long_refusal_is_cut_in_the_error_text) {
  const std::string long_text(3000, 'x');
  forum().script("/api/showf", one("\"" + long_text + "\""));
  auto r = run_on_runtime([]() -> asio::awaitable<base::Result<std::vector<wire::Thread>>> {
    co_return co_await api::fetch_forum_threads(4, 1);
  });
  ASSERT_FALSE(r);
  // 3000 characters are cut to 2000, then an ellipsis and the full count; the chain has a single
  // entry, the refusal alone.
  EXPECT_EQ(r.error().message(), "API error: " + std::string(2000, 'x') + "\u2026(已截断，共 3000 字符)");
  EXPECT_EQ(r.error().chain().size(), 1u);
}

TEST_F(ForumApiTest, a_decoder_error_quoting_the_body_is_cut_too) {
  const std::string quoted = "invalid type: string \"" + std::string(5000, 'y') + "\", expected i64";
  // The decoder message quotes 5000 bytes of body; the failure text must stay under 2200 bytes and
  // name the quoted text's full size.
  const base::Error e = api::json_decode_failure("调用 tolva-notice.json 接口失败", {"https://n/x", "{}"}, quoted);
  EXPECT_LT(e.message().size(), 2200u);
  EXPECT_NE(e.message().find("(已截断，共 " + std::to_string(quoted.size()) + " 字符)"), std::string::npos)
      << e.message();
}

// ---- thread lists, timelines, the notice ----

TEST_F(ForumApiTest, thread_list_pages_go_out_with_their_ids_and_pages) {
  forum().set_default("/api/showf", answer(R"([])"));
  forum().set_default("/api/timeline", answer(R"([])"));
  // Picks one of the two list endpoints; neither has a cache, so every call is a request.
  auto fetch = [](bool timeline, std::int32_t id, std::int32_t page) {
    return run_on_runtime([&]() -> asio::awaitable<base::Result<std::vector<wire::Thread>>> {
      if (timeline) co_return co_await api::fetch_timeline_threads(id, page);
      co_return co_await api::fetch_forum_threads(id, page);
    });
  };
  ASSERT_TRUE(fetch(false, 4, 2));
  // A page of -1 goes out unchanged in the query.
  ASSERT_TRUE(fetch(false, 4, -1));
  ASSERT_TRUE(fetch(true, 1, 0));
  EXPECT_EQ(query_of("/api/showf", 0), "id=4&page=2");
  EXPECT_EQ(query_of("/api/showf", 1), "id=4&page=-1");
  EXPECT_EQ(query_of("/api/timeline", 0), "id=1&page=0");
  // No cache of their own: each call is a request.
  ASSERT_TRUE(fetch(false, 4, 2));
  EXPECT_EQ(sent("/api/showf"), 3u);
  // The forum's refusal.
  forum().script("/api/timeline", one(R"({"success":false,"error":"无此时间线"})"));
  auto refused = fetch(true, 9, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text(), "API error: 无此时间线");
}

TEST_F(ForumApiTest, prepared_requests_send_nothing_until_sent) {
  // Points the notice mirror at the fake forum so the notice URL is known.
  api::set_notice_mirror_base_for_testing(forum().url(""));
  // Both calls only build a request with its context text; nothing is sent until fetch_body runs
  // below.
  auto timelines = api::fetch_timeline_list();
  auto notice = api::fetch_tolva_notice();
  EXPECT_EQ(timelines.what, "调用 getTimelineList 接口失败");
  EXPECT_EQ(timelines.request.url, forum().url("/api/getTimelineList"));
  EXPECT_EQ(notice.what, "调用 tolva-notice.json 接口失败");
  EXPECT_EQ(notice.request.url, forum().url("/tolva-notice.json"));
  // The sum is zero only if neither prepared request reached the forum.
  EXPECT_EQ(forum().requests("").size() + sent("/api/getTimelineList"), 0u);

  forum().script("/tolva-notice.json", one(R"({"content":"公告","date":7,"enable":true})"));
  // Sending the prepared request returns the raw body, which parse_tolva_notice decodes
  // separately.
  auto body = run_on_runtime([&]() -> asio::awaitable<base::Result<api::JsonBody>> {
    co_return co_await api::fetch_body(notice.what, notice.request);
  });
  ASSERT_TRUE(body) << body.error().chain_text();
  auto decoded = wire::parse_tolva_notice(body->text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (wire::TolvaNotice{"公告", 7, true}));
}

// ---- thread pages ----

TEST_F(ForumApiTest, a_page_is_fetched_once_then_served_from_its_cache) {
  forum().set_default("/api/thread", answer(page_json(100)));
  auto first = thread_page(100, 1, false);
  ASSERT_TRUE(first) << first.error().chain_text();
  EXPECT_EQ(first->thread.id, 100);
  EXPECT_EQ(first->thread.replies.size(), 2u);
  EXPECT_EQ(first->number, 0u);
  EXPECT_EQ(query_of("/api/thread"), "id=100&page=1");
  // The permit count before the cached read; a cache hit must leave it as it was.
  const auto before = api::REQUEST_PERMITS.available();
  auto again = thread_page(100, 1, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(sent("/api/thread"), 1u);
  EXPECT_EQ(api::REQUEST_PERMITS.available(), before);
}

TEST_F(ForumApiTest, the_two_views_are_two_requests_and_two_entries) {
  forum().set_default("/api/thread", answer(page_json(100)));
  forum().set_default("/api/po", answer(page_json(100)));
  // The page is passed as -1, goes out as page=-1 and is cached under that page.
  ASSERT_TRUE(thread_page(100, -1, false));
  ASSERT_TRUE(thread_page(100, -1, true));
  ASSERT_TRUE(thread_page(100, -1, true));
  EXPECT_EQ(sent("/api/thread"), 1u);
  EXPECT_EQ(sent("/api/po"), 1u);
  EXPECT_EQ(query_of("/api/po"), "id=100&page=-1");
  // The cache key is (id, page, po_only), so the two views are separate entries.
  EXPECT_NE(memory::thread_page_cache().get({100, -1, false}), nullptr);
  EXPECT_NE(memory::thread_page_cache().get({100, -1, true}), nullptr);
  // Invalidating the page drops both views; the next read asks again.
  memory::MemoryStore::invalidate(memory::MemoryStore::kThreadPage, 100, 0, 0, -1, "");
  // Only the po view is read back; one more /api/po request shows its entry was dropped as well.
  ASSERT_TRUE(thread_page(100, -1, true));
  EXPECT_EQ(sent("/api/po"), 2u);
}

TEST_F(ForumApiTest, concurrent_calls_for_one_page_make_one_request) {
  // The answer is held at the gate named page until released, so the first fetch stays in flight.
  forum().script("/api/thread", one(page_json(200), 200, R"("hold":"page")"));
  auto a = std::async(std::launch::async, [] { return thread_page(200, 1, false); });
  // Waits until the fake forum has the first request, so the second caller starts while it is
  // pending.
  ASSERT_EQ(forum().wait_requests("/api/thread", 1), 1u);
  // The second caller finds the running fetch (or, once it is done, the
  // cache); it never sends its own request.
  auto b = std::async(std::launch::async, [] { return thread_page(200, 1, false); });
  // Lets the held answer go; both callers then get the same page.
  forum().release("page", 1);
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(*ra, *rb);
  EXPECT_EQ(sent("/api/thread"), 1u);
  // No in-flight entry is left once the shared fetch completes.
  EXPECT_EQ(api::thread_page_inflight().running(), 0u);
}

TEST_F(ForumApiTest, a_failure_is_not_kept_and_the_next_call_asks_again) {
  // The scripted refusal answers the first call and the default page every later one.
  forum().script("/api/po", one(R"({"success":false,"error":"该串不存在"})"));
  forum().set_default("/api/po", answer(page_json(300)));
  auto refused = thread_page(300, 2, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text(), "API error: 该串不存在");
  // The refusal left no cache entry, so the next call asks again.
  EXPECT_EQ(memory::thread_page_cache().get({300, 2, true}), nullptr);
  auto later = thread_page(300, 2, true);
  ASSERT_TRUE(later) << later.error().chain_text();
  EXPECT_EQ(sent("/api/po"), 2u);

  forum().script("/api/thread", one("oops", 404));
  auto missing = thread_page(300, 3, false);
  ASSERT_FALSE(missing);
  // rfind at 0 checks the prefix: the context names id and page, then the HTTP status.
  EXPECT_EQ(missing.error().message().rfind("获取串详情失败 (id=300, page=3): 服务端返回 HTTP 404 Not Found", 0), 0u)
      << missing.error().message();
  // A 404 carries the not-found kind, apart from other failures.
  EXPECT_TRUE(missing.error().is_not_found());
}

TEST_F(ForumApiTest, the_forum_down_gives_the_request_core_text_with_its_kind) {
  forum_down();
  // With nobody listening, the page fetch fails after its retries.
  auto r = thread_page(400, 1, false);
  ASSERT_FALSE(r);
  // The shared error reduced to its top and root, the network kind kept.
  EXPECT_EQ(r.error().message(), "网络请求异常：\n已重试 3 次仍失败");
  EXPECT_EQ(r.error().chain().size(), 2u);
  // The network kind survives the reduction, so callers can tell a failed connection from a
  // refusal.
  EXPECT_TRUE(r.error().is_network());
  // The failed fetch is removed from the in-flight table as well.
  EXPECT_EQ(api::thread_page_inflight().running(), 0u);

  // A list endpoint, with no cache of its own, gives the same text and network kind.
  auto list = run_on_runtime([]() -> asio::awaitable<base::Result<std::vector<wire::Thread>>> {
    co_return co_await api::fetch_forum_threads(4, 1);
  });
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "网络请求异常：\n已重试 3 次仍失败");
  EXPECT_TRUE(list.error().is_network());
}

// ---- quoted posts ----

TEST_F(ForumApiTest, a_quoted_post_is_fetched_once_and_failures_are_not_kept) {
  // A quoted post has no fid but adds a status field.
  JsonObject ref = post_json(500, false);
  ref.emplace_back("status", "n");
  // The scripted refusal answers the first call, the default every later one.
  forum().script("/api/ref", one(R"("没有这个串")"));
  forum().set_default("/api/ref", answer(base::to_json_compact(JsonValue(ref))));
  auto get_ref = [] {
    return run_on_runtime([]() -> asio::awaitable<base::Result<wire::Reference>> {
      co_return co_await api::fetch_reference(500);
    });
  };
  auto refused = get_ref();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text(), "API error: 没有这个串");
  auto first = get_ref();
  ASSERT_TRUE(first) << first.error().chain_text();
  EXPECT_EQ(first->status, "n");
  ASSERT_TRUE(get_ref());
  // The refusal and one successful fetch; the third call came from the cache.
  EXPECT_EQ(sent("/api/ref"), 2u);
  EXPECT_EQ(query_of("/api/ref", 1), "id=500");
  // Invalidating reference 500 sends the next read to the forum again.
  memory::MemoryStore::invalidate(memory::MemoryStore::kReference, 500, 0, 0, 0, "");
  ASSERT_TRUE(get_ref());
  EXPECT_EQ(sent("/api/ref"), 3u);
}

}  // namespace
}  // namespace orvel::core::testing
