// What a broken or hostile forum may answer, and what the client makes of
// it: redirects that step down to plain http or into the local network,
// servers that stall behind the request gate, certificates that cannot
// pass, CDN addresses that must not become the image base.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "core/src/api/body_budget.h"
#include "core/src/api/cookie_jar.h"
#include "core/src/api/http_client.h"
#include "core/src/api/image_cdn.h"
#include "core/src/api/internal_address.h"
#include "core/src/api/request.h"
#include "core/tests/api/client_test_env.h"

namespace orvel::core::testing {
namespace {

using api::HttpRequest;

class HostileForum : public ::testing::Test {
 protected:
  void SetUp() override { forum().reset(); }
  void TearDown() override { use_config(AppConfig{}); }
};

TEST_F(HostileForum, redirects_keep_to_https_to_public_hosts_and_to_their_origin) {
  const std::string port = std::to_string(forum().https_port);
  struct Case {
    const char* name;
    bool forum_on_loopback;  // the configured forum is itself on 127.0.0.1
    bool encrypted_dns;      // names resolve through the fake forum's table
    std::optional<std::string> own_cookie;
    std::string location;
    std::string error;  // part of the error; empty: the redirect is followed
    int echo_port;      // where the redirect lands (0: nowhere)
    std::optional<std::string> cookie;  // the Cookie header that arrives there
  } cases[] = {
      {"https to http", true, false, "userhash=SECRET", forum().http_url("/h/echo"),
       "redirect from https to http is not allowed", 0, std::nullopt},
      {"own cookie on its own origin", true, false, "userhash=SECRET", forum().url("/h/echo"), "",
       forum().https_port, "userhash=SECRET"},
      {"own cookie to another port", true, false, "userhash=SECRET", forum().url2("/h/echo"), "",
       forum().https_port2, std::nullopt},
      {"own cookie to another host", true, false, "userhash=SECRET", "https://localhost:" + port + "/h/echo", "",
       forum().https_port, std::nullopt},
      {"loopback forum redirects on loopback", true, false, std::nullopt, forum().url("/h/echo"), "",
       forum().https_port, std::nullopt},
      {"public forum to loopback", false, false, std::nullopt, forum().url("/h/echo"),
       "redirect to an internal address is not allowed (127.0.0.1)", 0, std::nullopt},
      {"public forum to localhost", false, false, std::nullopt, "https://localhost:" + port + "/h/echo",
       "redirect to an internal address is not allowed (localhost)", 0, std::nullopt},
      {"public forum to a decimal IPv4 form", false, false, std::nullopt, "https://2130706433:" + port + "/h/echo",
       "redirect to an internal address is not allowed (", 0, std::nullopt},
      {"public forum to IPv6 loopback", false, false, std::nullopt, "https://[::1]:" + port + "/h/echo",
       "redirect to an internal address is not allowed ([::1])", 0, std::nullopt},
      {"public forum to the metadata service", false, false, std::nullopt,
       "https://169.254.169.254/latest/meta-data/",
       "redirect to an internal address is not allowed (169.254.169.254)", 0, std::nullopt},
      {"public forum to a name that resolves to loopback", false, true, std::nullopt,
       "https://inside.forum.test:" + port + "/h/echo",
       "redirect to an internal address is not allowed (127.0.0.1)", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    forum().reset();
    forum().dns("inside.forum.test", "127.0.0.1");
    forum().set_default("/h/from", R"({"status":302,"headers":{"Location":)" + [&] {
      std::string quoted;
      base::append_json_string(quoted, c.location);
      return quoted;
    }() + "}}");
    forum().set_default("/h/echo", R"({"status":200,"body":"echo"})");
    AppConfig config;
    if (c.forum_on_loopback) config.base_api_url = forum().url("");
    if (c.encrypted_dns) config.encrypted_dns_url = forum().url("/dns-query");
    use_config(config);

    HttpRequest request = get(forum().url("/h/from"));
    request.own_cookie = c.own_cookie;
    const auto fetched = fetch(request);
    const auto echoes = forum().requests("/h/echo");
    if (c.error.empty()) {
      EXPECT_EQ(fetched.body, "echo") << c.name << ": " << fetched.error;
      ASSERT_EQ(echoes.size(), 1u) << c.name;
      EXPECT_EQ(static_cast<int>(echoes[0].find("port")->as_u64()), c.echo_port) << c.name;
      const auto* cookie = echoes[0].find("headers")->find("cookie");
      if (c.cookie) {
        ASSERT_NE(cookie, nullptr) << c.name;
        EXPECT_EQ(cookie->as_string(), *c.cookie) << c.name;
      } else {
        EXPECT_EQ(cookie, nullptr) << c.name << ": " << cookie->as_string();
      }
    } else {
      EXPECT_NE(fetched.error.find(c.error), std::string::npos) << c.name << ": " << fetched.error;
      EXPECT_NE(fetched.error.find("error following redirect for url (" + forum().url("/h/from") + ")"),
                std::string::npos)
          << c.name << ": " << fetched.error;
      EXPECT_TRUE(echoes.empty()) << c.name;
      // A refused redirect is final: the first request is not sent again.
      EXPECT_EQ(forum().requests("/h/from").size(), 1u) << c.name;
    }
  }
}

// Every permit is taken by a call that then backs off. Whatever the
// machine's speed, the calls' retries cannot end before the test lets them
// (their bodies are held), so an unrelated call that is answered meanwhile
// took a permit no backing-off call kept. While no back-off can have ended
// yet (each waits the server's Retry-After of 2 s from the moment the test
// let the first answers go), every permit is free.
TEST_F(HostileForum, back_off_waits_hold_no_request_permit) {
  // One retry, after the server's Retry-After of 2 s.
  api::set_retry_policy_for_testing({1, std::chrono::milliseconds(3000), std::chrono::milliseconds(3000), 2});
  AppConfig config;
  config.base_api_url = forum().url("");
  use_config(config);
  api::set_retry_policy_for_testing({3, std::chrono::milliseconds(1), std::chrono::milliseconds(8), 2});
  constexpr auto kRetryAfter = std::chrono::seconds(2);

  // The first answers wait until every call has sent its request, so that
  // no retry can come in before a first request and take its answer.
  std::string busy = "[";
  for (std::size_t i = 0; i < api::kRequestPermits; ++i) {
    busy += R"({"status":503,"headers":{"Retry-After":"2"},"body":"busy","hold":"first"},)";
  }
  for (std::size_t i = 0; i < api::kRequestPermits; ++i) {
    busy += R"({"status":200,"body":"done","hold_body":"retry"},)";
  }
  busy.back() = ']';
  forum().script("/api/busy", busy);
  forum().set_default("/api/ping", R"({"status":200,"body":"pong"})");

  CapturedLog log;
  std::vector<std::future<base::Result<std::string>>> calls;
  for (std::size_t i = 0; i < api::kRequestPermits; ++i) {
    calls.push_back(std::async(std::launch::async, [] { return request_text("busy", get(forum().url("/api/busy"))); }));
  }
  // Whatever is asserted, the held answers go out before the calls are
  // waited for, so that the test ends.
  struct Release {
    ~Release() {
      forum().release("first", static_cast<int>(api::kRequestPermits));
      forum().release("retry", static_cast<int>(api::kRequestPermits));
    }
  } release_at_end;
  ASSERT_EQ(forum().wait_requests("/api/busy", api::kRequestPermits), api::kRequestPermits);
  const auto let_go = std::chrono::steady_clock::now();
  forum().release("first", static_cast<int>(api::kRequestPermits));

  // Every call has had its answer and begun its back-off.
  ASSERT_EQ(wait_lines_with(log, "retrying request", api::kRequestPermits).size(), api::kRequestPermits);
  const std::size_t free_permits = api::REQUEST_PERMITS.available();
  if (std::chrono::steady_clock::now() < let_go + kRetryAfter) {
    EXPECT_EQ(free_permits, api::kRequestPermits) << "a call holds its permit while it backs off";
  }

  auto ping = std::async(std::launch::async, [] { return request_text("ping", get(forum().url("/api/ping"))); });
  // Only a bound for a broken build: a call that kept its permit cannot end
  // before the release below.
  const bool answered = ping.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  std::size_t ended = 0;  // none can end well before the release, but by a time-out
  for (auto& call : calls) ended += call.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  forum().release("retry", static_cast<int>(api::kRequestPermits));
  EXPECT_TRUE(answered && ended == 0) << "the unrelated call waited for a permit that a backing-off call kept";
  auto pong = ping.get();
  ASSERT_TRUE(pong) << pong.error().chain_text();
  EXPECT_EQ(*pong, "pong");

  for (auto& call : calls) {
    auto result = call.get();
    ASSERT_TRUE(result) << result.error().chain_text();
    EXPECT_EQ(*result, "done");
  }
  EXPECT_EQ(forum().requests("/api/busy").size(), 2 * api::kRequestPermits);
  EXPECT_EQ(api::REQUEST_PERMITS.available(), api::kRequestPermits);
}

TEST_F(HostileForum, a_certificate_that_fails_is_not_tried_again) {
  use_config(AppConfig{});
  forum().set_default("/api/x", R"({"status":200,"body":"x"})");
  // Roots that do not include the fake forum's CA.
  ScopedEnv env;
  env.set("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
  CapturedLog log;
  const auto fetched = fetch(get(forum().url("/api/x")));
  EXPECT_NE(fetched.error.find("certificate"), std::string::npos) << fetched.error;
  EXPECT_TRUE(lines_with(log, "retrying request").empty());
  EXPECT_TRUE(forum().requests("/api/x").empty());
}

class HostileCdn : public HostileForum {
 protected:
  void SetUp() override {
    HostileForum::SetUp();
    api::clear_cdn_path_cache_for_testing();
    AppConfig config;
    config.base_api_url = forum().url("");
    use_config(config);
  }
};

TEST_F(HostileCdn, only_a_plain_https_base_on_a_public_host_becomes_the_image_host) {
  const struct {
    std::string url;
    std::string reason;  // empty: taken
  } cases[] = {
      {"https://img.example.com", ""},
      {"https://img.example.com:8443/pics/", ""},
      {"https://8.8.8.8", ""},
      {"http://img.example.com", "地址不是带主机的 https 地址"},
      {"file:///etc/passwd", "地址不是带主机的 https 地址"},
      {"javascript:alert(1)", "地址不是带主机的 https 地址"},
      {"https://127.0.0.1:1", "地址指向本机或内网 (127.0.0.1)"},
      {"https://localhost", "地址指向本机或内网 (localhost)"},
      {"https://169.254.169.254/latest", "地址指向本机或内网 (169.254.169.254)"},
      {"https://2130706433", "地址指向本机或内网 (127.0.0.1)"},
      {"https://[::1]", "地址指向本机或内网 ([::1])"},
      {"https://user:pass@evil.example", "地址含用户信息"},
      {"https://a.example/\r\nX-Injected: 1", "地址含空白、控制或非 ASCII 字符"},
      {"https://a.example/a b", "地址含空白、控制或非 ASCII 字符"},
      {"https://a.example/?x=1#frag", "地址含查询或片段"},
      {"https://a.example/" + std::string(4 << 20, 'a'), "地址过长 (4194322 字节)"},
      {"https://a_b.example", "地址的主机名无效"},
      {"https://a.example/<x>", "地址的路径含不允许的字符"},
  };
  for (const auto& c : cases) {
    api::clear_cdn_path_cache_for_testing();
    std::string body;
    base::append_json_string(body, R"([{"url":)" + [&] {
      std::string quoted;
      base::append_json_string(quoted, c.url);
      return quoted;
    }() + R"(,"rate":10}])");
    forum().script("/api/getCDNPath", R"([{"body":)" + body + "}]");
    api::IMAGE_CDN_HOST.store(std::make_shared<const std::string>(api::default_image_cdn_host()));
    CapturedLog log;
    run_on_runtime([]() -> asio::awaitable<int> {
      co_await api::resolve_image_cdn_host();
      co_return 0;
    });
    const std::string shown = c.url.substr(0, 40);
    if (c.reason.empty()) {
      std::string want = c.url;
      while (want.ends_with('/')) want.pop_back();
      EXPECT_EQ(api::current_image_cdn_host(), want) << shown;
      continue;
    }
    EXPECT_EQ(api::current_image_cdn_host(), api::default_image_cdn_host()) << shown;
    const auto warns = lines_with(log, "获取图片 CDN 路径失败，回退默认");
    ASSERT_EQ(warns.size(), 1u) << shown;
    EXPECT_NE(warns[0].find("getCDNPath 返回的地址不可用: " + c.reason), std::string::npos) << warns[0].substr(0, 300);
    // The address is quoted cut, however long it was.
    EXPECT_LT(warns[0].size(), 9000u) << shown;
  }
}

}  // namespace
}  // namespace orvel::core::testing

namespace orvel::core::testing {
namespace {

TEST_F(HostileForum, bodies_are_decoded_by_the_charset_their_type_names) {
  AppConfig config;
  config.base_api_url = forum().url("");
  use_config(config);
  const struct {
    std::string content_type;
    std::string body_b64;
    std::string text;
  } cases[] = {
      {"application/json; charset=GBK", "1tDOxA==", "中文"},                   // 中文 in GBK
      {"application/json;charset=\"gb18030\"", "1tDOxA==", "中文"},
      {"application/json", "5Lit5paH", "中文"},                                 // UTF-8 by default
      {"application/json; charset=utf-8", "5Lit/w==", "中\xEF\xBF\xBD"},        // an invalid byte replaced
      {"application/json; charset=no-such-charset", "5Lit5paH", "中文"},
  };
  for (const auto& c : cases) {
    forum().reset();
    forum().set_default("/api/t", R"({"status":200,"headers":{"Content-Type":)" + [&] {
      std::string quoted;
      base::append_json_string(quoted, c.content_type);
      return quoted;
    }() + R"(},"body_b64":")" + c.body_b64 + "\"}");
    auto text = request_text("t", get(forum().url("/api/t")));
    ASSERT_TRUE(text) << c.content_type << ": " << text.error().chain_text();
    EXPECT_EQ(*text, c.text) << c.content_type;
  }
}

TEST_F(HostileForum, a_huge_response_head_is_named_as_such) {
  AppConfig config;
  config.base_api_url = forum().url("");
  use_config(config);
  forum().set_default("/api/bighead", R"({"status":200,"headers":{"X-Big":")" + std::string(1 << 20, 'v') +
                                          R"("},"body":"[]"})");
  const auto fetched = fetch(get(forum().url("/api/bighead")));
  EXPECT_EQ(fetched.error, "error sending request: the response head is too large (a header over 102400 bytes)");
}

TEST_F(HostileCdn, a_probe_that_outlasts_its_limit_ends_as_timed_out) {
  api::set_cdn_probe_limit_for_testing(std::chrono::milliseconds(800));
  forum().set_default("/api/getCDNPath", R"({"status":200,"body":"[]","hold":"never"})");
  api::IMAGE_CDN_HOST.store(std::make_shared<const std::string>("https://before.test"));
  CapturedLog log;
  run_on_runtime([]() -> asio::awaitable<int> {
    co_await api::resolve_image_cdn_host();
    co_return 0;
  });
  api::set_cdn_probe_limit_for_testing(api::kCdnProbeLimit);
  // The probe left its fetch running, bound by the same limit. The held
  // answer goes out only after that fetch has failed: a late answer would
  // fill the next test's cache and take a permit past this test's end.
  EXPECT_EQ(wait_lines_with(log, "网络请求失败（可能代理/DNS/服务不可达）").size(), 1u);
  forum().release("never", 8);
  EXPECT_EQ(api::current_image_cdn_host(), "https://before.test");
  EXPECT_EQ(lines_with(log, "获取图片 CDN 路径超时，回退默认图片 CDN").size(), 1u);
  EXPECT_TRUE(lines_with(log, "获取图片 CDN 路径失败，回退默认").empty());
}

TEST_F(HostileCdn, a_long_refusal_is_cut_in_the_error) {
  std::string message;
  base::append_json_string(message, std::string(5000, 'x'));
  std::string body;
  base::append_json_string(body, message);
  forum().set_default("/api/getCDNPath", R"({"status":200,"body":)" + body + "}");
  auto paths = run_on_runtime([]() -> asio::awaitable<base::Result<std::vector<api::CdnPath>>> {
    co_return co_await api::fetch_cdn_paths();
  });
  ASSERT_FALSE(paths);
  EXPECT_EQ(paths.error().message(), "API error: " + std::string(2000, 'x') + "…(已截断，共 5000 字符)");
}

}  // namespace
}  // namespace orvel::core::testing

namespace orvel::core::testing {
namespace {

TEST_F(HostileForum, a_body_waits_while_the_process_budget_is_spent) {
  AppConfig config;
  config.base_api_url = forum().url("");
  auto client = use_config(config);
  auto& budget = api::RESPONSE_BODY_BUDGET;
  budget.resize_for_testing(std::size_t{1} << 20);
  const std::string body(700 << 10, 'b');
  forum().set_default("/api/b1", R"({"status":200,"body":")" + body + R"("})");
  forum().set_default("/api/b2", R"({"status":200,"body":")" + body + R"("})");
  const auto send = [&](const char* path) {
    return run_on_runtime([&]() -> asio::awaitable<std::shared_ptr<api::HttpResponse>> {
      auto response = co_await client->send(get(forum().url(path)));
      EXPECT_TRUE(response) << response.error().chain_text();
      if (!response) co_return nullptr;
      co_return std::make_shared<api::HttpResponse>(std::move(*response));
    });
  };
  const auto read = [](api::HttpResponse& response) {
    return run_on_runtime([&]() -> asio::awaitable<base::Result<std::string>> { co_return co_await response.bytes(); });
  };
  const auto wait_until = [](auto done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };

  auto first = send("/api/b1");
  ASSERT_TRUE(first);
  // The first body has its share (its announced length) though nobody reads it yet.
  EXPECT_TRUE(wait_until([&] { return budget.available() == (1u << 20) - body.size(); }));
  auto second = send("/api/b2");
  ASSERT_TRUE(second);
  EXPECT_TRUE(wait_until([&] { return budget.waiting() == 1; }));
  EXPECT_EQ(budget.available(), (1u << 20) - body.size());

  // Taking the first body lets the second one in.
  auto one = read(*first);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), body.size());
  auto two = read(*second);
  ASSERT_TRUE(two) << two.error().chain_text();
  EXPECT_EQ(*two, body);
  EXPECT_EQ(budget.available(), std::size_t{1} << 20);
  EXPECT_EQ(budget.waiting(), 0u);

  // A body announced over its cap is refused before it comes, and holds nothing.
  api::HttpRequest capped = get(forum().url("/api/b1"));
  capped.body_cap = 256 << 10;
  EXPECT_EQ(fetch(capped).error, "response body is larger than 262144 bytes");
  EXPECT_EQ(budget.available(), std::size_t{1} << 20);
  budget.resize_for_testing(api::kResponseBodyBudget);
}

}  // namespace
}  // namespace orvel::core::testing

namespace orvel::core::testing {
namespace {

TEST_F(HostileForum, a_reset_stream_ends_the_call_at_once) {
  use_config(AppConfig{});
  api::HttpRequest request = get("https://127.0.0.1:" + std::to_string(forum().h2_port) + "/api/x");
  request.timeout = std::chrono::seconds(20);
  const auto started = std::chrono::steady_clock::now();
  const auto fetched = fetch(request);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_NE(fetched.error.find("error sending request"), std::string::npos) << fetched.error;
  EXPECT_EQ(forum().requests("h2:reset").size(), 1u);
  // Not the call's own time limit: the reset ended it.
  EXPECT_LT(took, std::chrono::seconds(10)) << fetched.error;
}

}  // namespace
}  // namespace orvel::core::testing

namespace orvel::core::testing {
namespace {

TEST(InternalAddress, every_written_form_of_an_internal_host_is_known) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},       {"127.1", true},           {"2130706433", true},
      {"0x7f.0.0.1", true},      {"0X7F000001", true},      {"0177.0.0.1", true},
      {"0.0.0.0", true},         {"0", true},               {"10.1.2.3", true},
      {"172.16.0.1", true},      {"172.31.255.255", true},  {"192.168.1.1", true},
      {"169.254.169.254", true}, {"255.255.255.255", true}, {"[::1]", true},
      {"[::]", true},            {"[::ffff:127.0.0.1]", true}, {"[::ffff:7f00:1]", true},
      {"[::ffff:a9fe:a9fe]", true}, {"[fe80::1]", true},    {"[fd00::1]", true},
      {"localhost", true},       {"LocalHost.", true},      {"a.b.localhost", true},
      {"172.32.0.1", false},     {"8.8.8.8", false},        {"134744072", false},
      {"[2001:db8::1]", false},  {"[::ffff:8.8.8.8]", false}, {"example.com", false},
      {"localhost.example", false}, {"127.0.0.1.example", false}, {"", false},
  };
  for (const auto& [host, internal] : cases) EXPECT_EQ(api::is_internal_host(host), internal) << host;
}

}  // namespace
}  // namespace orvel::core::testing
