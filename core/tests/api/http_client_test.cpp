// The HTTP client and the request core against the fake forum.
#include "core/src/api/http_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/src/api/request.h"
#include "core/src/api/userhash_cookie.h"
#include "core/tests/api/client_test_env.h"

namespace orvel::core::testing {
namespace {

const auto* const kEnv = [] {
  auto* env = new ClientTestEnv;
  ClientTestEnv::install(env);
  ::testing::AddGlobalTestEnvironment(env);
  return env;
}();

using api::HttpRequest;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    forum().reset();
    // The forum is on loopback, so redirects may stay there.
    AppConfig config;
    config.base_api_url = forum().url("");
    use_config(config);
  }
};

TEST_F(HttpClientTest, retries_503_four_attempts_then_reports_the_status_text) {
  forum().script("/api/showf", R"([{"status":503,"body":"busy"},{"status":503,"body":"busy"},
                                   {"status":503,"body":"busy"},{"status":503,"body":" busy \n"}])");
  CapturedLog log;
  auto result = request_text("调用 /showf 接口失败", get(forum().url("/api/showf?id=1")));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "调用 /showf 接口失败: 服务端返回 HTTP 503 Service Unavailable (" +
                                          forum().url("/api/showf?id=1") + "); 响应体: busy");
  EXPECT_FALSE(result.error().is_not_found());
  EXPECT_EQ(forum().requests("/api/showf").size(), 4u);
  const auto warns = lines_with(log, "接口返回非 2xx 状态（重试已耗尽）");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].find(R"("status":"503 Service Unavailable")"), std::string::npos) << warns[0];
}

TEST_F(HttpClientTest, a_transient_status_is_retried_until_it_passes) {
  forum().script("/api/x", R"([{"status":502},{"status":429,"headers":{"Retry-After":"3600"}},
                               {"status":200,"body":"fine"}])");
  // The Retry-After of an hour is cut to the longest back-off interval.
  auto result = request_text("x", get(forum().url("/api/x")));
  ASSERT_TRUE(result) << result.error().chain_text();
  EXPECT_EQ(*result, "fine");
  EXPECT_EQ(forum().requests("/api/x").size(), 3u);
}

TEST_F(HttpClientTest, skip_retry_sends_once) {
  forum().script("/api/once", R"([{"status":503,"body":"a"},{"status":200,"body":"b"}])");
  HttpRequest request = get(forum().url("/api/once"));
  request.extensions.skip_retry = api::SkipRetry{};
  const auto fetched = fetch(request);
  EXPECT_EQ(fetched.status, 503);
  EXPECT_EQ(forum().requests("/api/once").size(), 1u);
}

TEST_F(HttpClientTest, final_statuses_are_not_retried_and_404_is_not_found) {
  const struct {
    int status;
    bool not_found;
    std::string phrase;
  } cases[] = {{404, true, "404 Not Found"}, {500, false, "500 Internal Server Error"},
               {400, false, "400 Bad Request"}, {599, false, "599 <unknown status code>"}};
  for (const auto& c : cases) {
    forum().reset();
    forum().set_default("/api/s", R"({"status":)" + std::to_string(c.status) + R"(,"body":"no"})");
    auto result = request_text("w", get(forum().url("/api/s")));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "w: 服务端返回 HTTP " + c.phrase + " (" + forum().url("/api/s") + "); 响应体: no");
    EXPECT_EQ(result.error().is_not_found(), c.not_found) << c.status;
    const std::size_t attempts = c.status >= 500 ? 4 : 1;
    EXPECT_EQ(forum().requests("/api/s").size(), attempts) << c.status;
  }
}

TEST_F(HttpClientTest, exhausted_retries_on_a_dead_port_read_as_network_failure) {
  const auto port = refused_port();
  CapturedLog log;
  auto result = request_text("调用 /x 接口失败", get("https://127.0.0.1:" + std::to_string(port) + "/x"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "网络请求异常：\n已重试 3 次仍失败");
  ASSERT_GE(result.error().chain().size(), 3u);
  EXPECT_EQ(result.error().chain()[1].message, "Request failed after 3 retries");
  EXPECT_TRUE(result.error().is_network());
  EXPECT_EQ(lines_with(log, "网络请求失败（可能代理/DNS/服务不可达）").size(), 1u);
}

TEST_F(HttpClientTest, a_send_failure_without_retries_is_quoted_as_it_is) {
  const base::Error plain("error sending request: boom");
  EXPECT_EQ(api::wrap_send_error(plain).message(), "网络请求异常：error sending request: boom");
  EXPECT_EQ(api::wrap_send_error(base::Error("Request failed after x")).message(), "网络请求异常：Request failed after x");
}

TEST_F(HttpClientTest, a_body_that_is_not_json_is_a_decoding_failure_with_the_cut_body) {
  forum().set_default("/api/j", R"({"status":200,"body":"  {\"a\":1} x "})");
  CapturedLog log;
  auto result = run_on_runtime([&]() -> asio::awaitable<base::Result<int>> {
    co_return co_await api::request_json<int>(
        "解析", get(forum().url("/api/j")),
        [](std::string_view) -> std::expected<int, std::string> { return std::unexpected("trailing characters at line 1 column 12"); });
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), R"(解析: JSON 解析异常 (trailing characters at line 1 column 12); 原始响应体: {"a":1} x)");
  EXPECT_EQ(lines_with(log, "JSON 解析失败，原始响应体见 body 字段").size(), 1u);
}

TEST_F(HttpClientTest, bodies_are_decompressed_and_encodings_advertised) {
  forum().set_default("/api/gz", R"({"status":200,"body":"{\"ok\":true}","gzip":true})");
  const auto fetched = fetch(get(forum().url("/api/gz")));
  EXPECT_EQ(fetched.body, R"({"ok":true})") << fetched.error;
  const auto records = forum().requests("/api/gz");
  ASSERT_EQ(records.size(), 1u);
  const auto* encoding = records[0].find("headers")->find("accept-encoding");
  ASSERT_NE(encoding, nullptr);
  EXPECT_EQ(encoding->as_string(), "gzip, deflate, br");
  EXPECT_EQ(records[0].find("headers")->find("user-agent"), nullptr);
}

TEST_F(HttpClientTest, a_body_over_its_cap_is_refused_before_it_is_all_read) {
  // 64 MiB in 1 KiB chunks against a cap of 256 KiB.
  forum().set_default("/api/big", R"({"status":200,"stream":{"chunk":")" + std::string(1024, 'x') +
                                      R"(","count":65536}})");
  HttpRequest request = get(forum().url("/api/big"));
  request.body_cap = 256 * 1024;
  const auto fetched = fetch(request);
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.error, "response body is larger than 262144 bytes");
  // The server gave up sending: the client stopped reading long before the end.
  base::JsonArray records;
  for (int i = 0; i < 200; ++i) {
    records = forum().requests("/api/big");
    if (!records.empty() && records[0].find("complete")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(records.size(), 1u);
  ASSERT_NE(records[0].find("complete"), nullptr);
  EXPECT_FALSE(records[0].find("complete")->as_bool());
  EXPECT_LT(records[0].find("sent_bytes")->as_u64(), 64u << 20);
}

TEST_F(HttpClientTest, redirects_are_followed_up_to_five_and_only_to_http_or_https) {
  forum().set_default("/r/ok", R"({"status":302,"headers":{"Location":"/r/end"}})");
  forum().set_default("/r/end", R"({"status":200,"body":"end"})");
  forum().set_default("/r/loop", R"({"status":302,"headers":{"Location":"/r/loop"}})");
  forum().set_default("/r/file", R"({"status":302,"headers":{"Location":"file:///etc/passwd"}})");
  EXPECT_EQ(fetch(get(forum().url("/r/ok"))).body, "end");
  EXPECT_EQ(forum().requests("/r/end").size(), 1u);

  auto loop = fetch(get(forum().url("/r/loop")));
  EXPECT_NE(loop.error.find("too many redirects"), std::string::npos) << loop.error;
  EXPECT_EQ(forum().requests("/r/loop").size(), 6u);  // the first request and five redirects

  auto file = fetch(get(forum().url("/r/file")));
  EXPECT_NE(file.error.find("URL scheme is not allowed"), std::string::npos) << file.error;
}

TEST_F(HttpClientTest, a_ninth_request_waits_for_a_response_head_not_a_body) {
  // Every answer holds its head until "head" is released and then its body
  // until "body" is released.
  std::string responses = "[";
  for (int i = 0; i < 9; ++i) {
    if (i) responses += ",";
    responses += R"({"status":200,"body":"b","hold":"head","hold_body":"body"})";
  }
  forum().script("/api/gate", responses + "]");

  std::vector<std::future<base::Result<std::string>>> calls;
  for (int i = 0; i < 9; ++i) {
    calls.push_back(std::async(std::launch::async, [] { return request_text("gate", get(forum().url("/api/gate"))); }));
  }
  EXPECT_EQ(forum().wait_requests("/api/gate", 8), 8u);
  for (int i = 0; i < 400 && api::REQUEST_PERMITS.waiting() < 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(api::REQUEST_PERMITS.waiting(), 1u);
  EXPECT_EQ(api::REQUEST_PERMITS.available(), 0u);
  EXPECT_EQ(forum().requests("/api/gate").size(), 8u);

  // One head goes out; its body stays held, and the ninth request is sent.
  forum().release("head", 1);
  EXPECT_EQ(forum().wait_requests("/api/gate", 9), 9u);

  forum().release("head", 8);
  forum().release("body", 9);
  for (auto& call : calls) {
    auto result = call.get();
    ASSERT_TRUE(result) << result.error().chain_text();
    EXPECT_EQ(*result, "b");
  }
  EXPECT_EQ(api::REQUEST_PERMITS.available(), api::kRequestPermits);
}

TEST_F(HttpClientTest, start_up_and_run_time_builds_replace_the_slot) {
  AppConfig config;
  config.proxy_url = "http://127.0.0.1:3128";
  set_global_settings(config);
  CapturedLog log;
  api::init_http_client();
  ASSERT_TRUE(api::current_http_client()->proxy());
  EXPECT_EQ(lines_with(log, "HTTP 客户端已初始化").size(), 1u);

  const auto before = api::current_http_client();
  // The argument lives in a variable (see rebuild_http_client).
  const auto defaults = std::make_shared<const AppConfig>();
  run_on_runtime([&defaults]() -> asio::awaitable<int> {
    co_await api::rebuild_http_client(defaults);
    co_return 0;
  });
  EXPECT_NE(api::current_http_client(), before);
  EXPECT_FALSE(api::current_http_client()->proxy());
  EXPECT_EQ(lines_with(log, "HTTP 客户端已按最新代理配置重建").size(), 1u);
}

TEST_F(HttpClientTest, requests_after_shutdown_released_the_client_answer_an_error) {
  // A start-up task still running when the service stops: it may hold the
  // client already, or ask for it only now.
  const auto held = api::current_http_client();
  api::release_http_client();
  EXPECT_EQ(api::current_http_client(), nullptr);

  auto late = request_text("调用 /showf 接口失败", get(forum().url("/api/showf?id=1")));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().chain_text(), "网络请求异常：the HTTP client was shut down: the HTTP client was shut down");
  const Fetched through_held = fetch(get(forum().url("/api/showf?id=1")), held);
  EXPECT_EQ(through_held.error, "the HTTP client was shut down");
  EXPECT_TRUE(forum().requests("/api/showf").empty());

  // A rebuild that ends after shutdown does not bring a client back.
  const auto defaults = std::make_shared<const AppConfig>();
  run_on_runtime([&defaults]() -> asio::awaitable<int> {
    co_await api::rebuild_http_client(defaults);
    co_return 0;
  });
  api::init_http_client();
  EXPECT_EQ(api::current_http_client(), nullptr);
}

TEST_F(HttpClientTest, status_texts) {
  EXPECT_EQ(api::format_http_status_error("调用 /showf 接口失败", 503, "https://h/api/showf", "busy"),
            "调用 /showf 接口失败: 服务端返回 HTTP 503 Service Unavailable (https://h/api/showf); 响应体: busy");
  EXPECT_EQ(api::status_text(203), "203 Non Authoritative Information");
  EXPECT_EQ(api::status_text(299), "299 <unknown status code>");
  auto read = api::map_body_read_error(base::make_error("cut off"), "w", "https://h/x");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().chain_text(), "w: 读取响应体异常 (https://h/x): cut off");
}

}  // namespace
}  // namespace orvel::core::testing
