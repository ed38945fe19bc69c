// Feed subscriptions: the add/remove reply rules, and the three requests
// with the feed page cache against the fake forum.
#include "core/src/api/user.h"

#include <gtest/gtest.h>

#include "core/src/storage/memory/caches.h"
#include "core/tests/api/fake_bodies.h"
#include "core/tests/api/client_test_env.h"

namespace orvel::core::testing {
namespace {

// feed_reply_message takes msg, or message when msg is not a string, on success; a refusal gets
// the 订阅操作失败 prefix, falls back to 未知错误 and is cut at 2000 characters. Only a boolean false
// refuses, so the string "false" succeeds. With no text, the whole reply comes back as compact
// JSON with keys sorted by bytes, so "A" < "z" < "é"; a bare string comes back as its text, other
// values as JSON.
TEST(FeedReply, gives_the_forum_message_or_the_reply_as_sorted_compact_json) {
  const struct {
    std::string reply;
    std::string message;  // when it succeeds
    std::string error;    // else
  } cases[] = {
      {R"({"success":true,"msg":"ok"})", "ok", ""},
      {R"({"success":false,"msg":"x"})", "", "订阅操作失败: x"},
      {R"({"success":false})", "", "订阅操作失败: 未知错误"},
      {R"({"success":false,"msg":5,"message":"y"})", "", "订阅操作失败: y"},
      {R"({"success":false,"msg":" 空白 "})", "", "订阅操作失败:  空白 "},
      // The forum's text is cut like any it sends.
      {R"({"success":false,"msg":")" + std::string(2001, 'x') + R"("})", "",
       "订阅操作失败: " + std::string(2000, 'x') + "…(已截断，共 2001 字符)"},
      {R"({"success":true})", R"({"success":true})", ""},
      {R"({"msg":null,"code":0})", R"({"code":0,"msg":null})", ""},
      {R"({"success":"false","msg":"m"})", "m", ""},
      {R"({"message":"only message"})", "only message", ""},
      {R"({"z":{"b":1,"a":[{"d":1,"c":2}]},"é":"中文","A":"\n"})", R"({"A":"\n","z":{"a":[{"c":2,"d":1}],"b":1},"é":"中文"})", ""},
      {R"({"msg":"first","msg":"last"})", "last", ""},
      {R"("订阅成功")", "订阅成功", ""},
      {"true", "true", ""},
      {"[]", "[]", ""},
      {"null", "null", ""},
      {"12", "12", ""},
  };
  for (const auto& c : cases) {
    base::JsonParseOptions options;
    // Duplicate keys are allowed so the msg-twice case parses; the later msg is the one read.
    options.reject_duplicate_keys = false;
    auto value = base::parse_json(c.reply, options);
    ASSERT_TRUE(value) << c.reply;
    auto message = api::feed_reply_message(*value);
    if (c.error.empty()) {
      ASSERT_TRUE(message) << c.reply << ": " << message.error().message();
      EXPECT_EQ(*message, c.message) << c.reply;
    } else {
      ASSERT_FALSE(message) << c.reply;
      EXPECT_EQ(message.error().chain_text(), c.error) << c.reply;
    }
  }
}

// The id is sent as the string "12" and must still decode to the number 12.
constexpr std::string_view kFeedPage =
    R"([{"id":"12","fid":4,"img":"","ext":"","now":"2024-01-01(一)12:00:00","user_hash":"abc","content":"hi"}])";

class FeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_fake_forum();
    // Clears the shared feed cache so no page cached by an earlier test answers this one.
    storage::memory::feed_cache().remove_if([](const auto&) { return true; });
  }

  static base::Result<api::FeedPage> page(std::string uuid, std::int32_t n, bool force = false) {
    // The lambda captures the arguments by reference; run_on_runtime blocks on the coroutine's
    // result, so they outlive it.
    return run_on_runtime([&]() -> asio::awaitable<base::Result<api::FeedPage>> {
      co_return co_await api::feed_page_cached(uuid, n, force);
    });
  }
  static base::Result<std::string> add(std::string uuid, std::int32_t tid) {
    return run_on_runtime([&]() -> asio::awaitable<base::Result<std::string>> {
      co_return co_await api::add_feed(uuid, tid);
    });
  }
  static base::Result<std::string> del(std::string uuid, std::int32_t tid) {
    return run_on_runtime([&]() -> asio::awaitable<base::Result<std::string>> {
      co_return co_await api::del_feed(uuid, tid);
    });
  }
};

TEST_F(FeedTest, a_page_is_asked_for_with_form_encoded_query_and_then_served_from_the_cache) {
  forum().set_default("/api/feed", body_answer(kFeedPage));
  // The second round must be a cache hit: the check below counts a single GET.
  for (int i = 0; i < 2; ++i) {
    auto threads = page("a b&c", -1);
    ASSERT_TRUE(threads) << threads.error().chain_text();
    ASSERT_EQ(threads->size(), 1u);
    EXPECT_EQ((*threads)[0].id, 12);
    EXPECT_EQ((*threads)[0].content, "hi");
  }
  const auto requests = forum().requests("/api/feed");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].find("method")->as_string(), "GET");
  // Form encoding turns the space into + and & into %26, so the uuid cannot split the query.
  EXPECT_EQ(requests[0].find("query")->as_string(), "uuid=a+b%26c&page=-1");

  // A forced refresh asks again and replaces the entry.
  forum().set_default("/api/feed", body_answer("[]"));
  // force skips the cached entry, asks the forum and stores the new empty page, which the unforced
  // read then returns without a third request.
  auto refreshed = page("a b&c", -1, true);
  ASSERT_TRUE(refreshed);
  EXPECT_TRUE(refreshed->empty());
  EXPECT_TRUE(page("a b&c", -1)->empty());
  EXPECT_EQ(forum().requests("/api/feed").size(), 2u);
}

TEST_F(FeedTest, a_refusal_is_an_api_error_and_nothing_is_cached) {
  // Three scripted answers, taken in order: a refusal object with an error field, a bare string,
  // then a real page.
  forum().script("/api/feed", "[" + body_answer(R"({"success":false,"error":"e"})") + "," +
                                  body_answer(R"("没有订阅")") + "," + body_answer(kFeedPage) + "]");
  const std::string errors[] = {"API error: e", "API error: 没有订阅"};
  for (const auto& error : errors) {
    auto refused = page("u", 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain_text(), error);
  }
  // The third call still asks the forum, which shows neither refusal was cached: three requests.
  EXPECT_TRUE(page("u", 1));
  EXPECT_EQ(forum().requests("/api/feed").size(), 3u);
}

TEST_F(FeedTest, a_page_fetch_is_retried_and_a_change_is_sent_once) {
  // One scripted 503, then the default page: the GET is retried and succeeds, so two requests.
  forum().script("/api/feed", R"([{"status":503,"body":"busy"}])");
  forum().set_default("/api/feed", body_answer(kFeedPage));
  EXPECT_TRUE(page("u", 1));
  EXPECT_EQ(forum().requests("/api/feed").size(), 2u);

  forum().set_default("/api/addFeed", R"({"status":503,"body":"busy"})");
  // The POST is not repeated after a 503; the error carries the status text, the URL with its
  // query and the body.
  auto failed = add("u", 5);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "添加订阅失败: 服务端返回 HTTP 503 Service Unavailable (" + forum().url("/api/addFeed?uuid=u") + "); 响应体: busy");
  EXPECT_EQ(forum().requests("/api/addFeed").size(), 1u);
}

TEST_F(FeedTest, add_and_remove_post_the_thread_as_a_form) {
  forum().set_default("/api/addFeed", body_answer(R"({"success":true,"msg":"订阅大成功→_→"})"));
  forum().set_default("/api/delFeed", body_answer(R"("取消订阅成功")"));
  // The uuid goes into the form-encoded query and the thread id into the body; a negative id is
  // sent as written.
  EXPECT_EQ(add("id 1", 123).value(), "订阅大成功→_→");
  EXPECT_EQ(del("id 1", -7).value(), "取消订阅成功");
  const struct {
    std::string path;
    std::string body;
  } sent[] = {{"/api/addFeed", "tid=123"}, {"/api/delFeed", "tid=-7"}};
  for (const auto& s : sent) {
    const auto requests = forum().requests(s.path);
    ASSERT_EQ(requests.size(), 1u) << s.path;
    EXPECT_EQ(requests[0].find("method")->as_string(), "POST");
    EXPECT_EQ(requests[0].find("query")->as_string(), "uuid=id+1");
    EXPECT_EQ(requests[0].find("body")->as_string(), s.body);
    EXPECT_EQ(requests[0].find("headers")->find("content-type")->as_string(), "application/x-www-form-urlencoded");
  }

  forum().set_default("/api/addFeed", body_answer(R"({"success":false})"));
  // A refusal with no message falls back to the unknown-error text.
  EXPECT_EQ(add("id 1", 1).error().chain_text(), "订阅操作失败: 未知错误");
  forum().set_default("/api/addFeed", body_answer("{"));
  // A body that is not JSON yields a parse error under the add-failure prefix; rfind at 0 tests
  // only the start of the message.
  EXPECT_EQ(add("id 1", 1).error().message().rfind("添加订阅失败: JSON 解析异常 (", 0), 0u);
}

TEST_F(FeedTest, a_change_drops_every_page_of_its_feed_and_no_other) {
  forum().set_default("/api/feed", body_answer(kFeedPage));
  for (int p = 1; p <= 3; ++p) {
    ASSERT_TRUE(page("mine", p));
    ASSERT_TRUE(page("other", p));
  }
  EXPECT_EQ(forum().requests("/api/feed").size(), 6u);
  // Drops the three pages of mine; the second round then costs three requests for mine and none
  // for other, 6 + 3 = 9.
  api::forget_feed_pages("mine");
  for (int p = 1; p <= 3; ++p) {
    ASSERT_TRUE(page("mine", p));
    ASSERT_TRUE(page("other", p));
  }
  EXPECT_EQ(forum().requests("/api/feed").size(), 9u);
}

}  // namespace
}  // namespace orvel::core::testing
