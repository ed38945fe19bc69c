// Encrypted DNS against the fake DoH and DoT servers, the userhash cookie in
// the shared jar, and the forum's base URLs.
#include <gtest/gtest.h>

#include "core/src/api/base_urls.h"
#include "core/src/api/cookie_jar.h"
#include "core/src/api/dns_resolver.h"
#include "core/src/api/userhash_cookie.h"
#include "core/tests/api/client_test_env.h"

namespace orvel::core::testing {
namespace {

// The fake forum answers DoH on its HTTPS port at /dns-query.
std::string doh_url() { return "https://127.0.0.1:" + std::to_string(forum().https_port) + "/dns-query"; }
std::string dot_url() { return "tls://127.0.0.1:" + std::to_string(forum().dot_port); }
std::string at(std::string_view host, std::string_view path) {
  return "https://" + std::string(host) + ":" + std::to_string(forum().https_port) + std::string(path);
}

// Counts the queries the fake forum recorded under "dns:" plus the transport, as in "dns:doh" or
// "dns:dot".
std::size_t dns_queries(std::string_view transport) {
  return forum().requests("dns:" + std::string(transport)).size();
}

class DnsTest : public ::testing::Test {
 protected:
  // The made-up name is mapped only in the fake DNS server, so a successful fetch proves the
  // encrypted resolver was used.
  void SetUp() override {
    forum().reset();
    forum().set_default("/api/d", R"({"status":200,"body":"resolved"})");
    forum().dns("made-up.forum.test", "127.0.0.1");
  }
};

// For each transport, the query count must rise across the fetch. That shows the chosen transport,
// not another resolver, answered the lookup.
TEST_F(DnsTest, a_made_up_name_resolves_through_doh_and_dot) {
  const struct {
    std::string setting;
    std::string transport;
    std::string enabled_log;
  } cases[] = {
      {doh_url(), "doh", "已启用加密 DNS（DoH）：127.0.0.1（127.0.0.1）:" + std::to_string(forum().https_port)},
      {dot_url(), "dot", "已启用加密 DNS（DoT）：127.0.0.1（127.0.0.1）:" + std::to_string(forum().dot_port)},
  };
  for (const auto& c : cases) {
    AppConfig config;
    config.encrypted_dns_url = c.setting;
    // The capture starts before use_config because the enabled line is logged while the client is
    // built.
    CapturedLog log;
    auto client = use_config(config);
    EXPECT_TRUE(client->has_encrypted_dns());
    EXPECT_EQ(lines_with(log, c.enabled_log).size(), 1u) << c.setting;
    const std::size_t before = dns_queries(c.transport);
    const auto fetched = fetch(get(at("made-up.forum.test", "/api/d")));
    EXPECT_EQ(fetched.body, "resolved") << fetched.error;
    EXPECT_GT(dns_queries(c.transport), before);
  }
}

TEST_F(DnsTest, a_name_the_server_does_not_know_fails_without_falling_back) {
  AppConfig config;
  config.encrypted_dns_url = doh_url();
  use_config(config);
  CapturedLog log;
  api::HttpRequest request = get(at("nowhere.forum.test", "/api/d"));
  // With retries skipped there is one attempt, so exactly one failure line is expected.
  request.extensions.skip_retry = api::SkipRetry{};
  const auto fetched = fetch(request);
  EXPECT_NE(fetched.error.find("加密 DNS 解析失败 nowhere.forum.test: no record found for nowhere.forum.test"),
            std::string::npos)
      << fetched.error;
  EXPECT_EQ(lines_with(log, "加密 DNS 解析失败 nowhere.forum.test").size(), 1u);
}

// The DNS answer is delayed past the resolver's deadline. The log line states that deadline as
// more than two seconds.
TEST_F(DnsTest, a_slow_resolver_times_out_after_its_deadline) {
  AppConfig config;
  config.encrypted_dns_url = doh_url();
  use_config(config);
  forum().dns_delay(4000);
  CapturedLog log;
  api::HttpRequest request = get(at("made-up.forum.test", "/api/d"));
  request.extensions.skip_retry = api::SkipRetry{};
  const auto fetched = fetch(request);
  // The delay is cleared right after the fetch, before any expectation is checked.
  forum().dns_delay(0);
  EXPECT_NE(fetched.error.find("加密 DNS 解析超时 made-up.forum.test"), std::string::npos) << fetched.error;
  EXPECT_EQ(lines_with(log, "加密 DNS 解析超时（>2s）made-up.forum.test").size(), 1u);
}

TEST_F(DnsTest, unusable_settings_keep_the_system_resolver) {
  const struct {
    std::string setting;
    std::string warning;  // empty: no log line at all
  } cases[] = {
      {"   ", ""},
      {"http://127.0.0.1/dns-query", "加密 DNS 地址格式非法，已忽略：http://127.0.0.1/dns-query"},
      {" udp://127.0.0.1 ", "加密 DNS 地址格式非法，已忽略：udp://127.0.0.1"},
  };
  for (const auto& c : cases) {
    AppConfig config;
    config.encrypted_dns_url = c.setting;
    CapturedLog log;
    EXPECT_FALSE(use_config(config)->has_encrypted_dns()) << c.setting;
    if (c.warning.empty()) {
      // No line at all under the DNS log target.
      EXPECT_EQ(lines_with(log, "orvel_core::api::dns").size(), 0u);
    } else {
      EXPECT_EQ(lines_with(log, c.warning).size(), 1u) << c.setting;
    }
  }
}

// A bare or "/"-only https path becomes /dns-query on port 443. A query and fragment are dropped:
// "?x=1#f" leaves /custom/q. tls defaults to port 853 with an empty path.
TEST_F(DnsTest, server_ports_and_paths) {
  const struct {
    std::string setting;
    std::uint16_t port;
    std::string path;
  } cases[] = {
      {"https://127.0.0.1", 443, "/dns-query"},
      {"https://127.0.0.1/", 443, "/dns-query"},
      {"https://127.0.0.1:8443/custom/q?x=1#f", 8443, "/custom/q"},
      {"tls://127.0.0.1", 853, ""},
      {"tls://127.0.0.1:8853", 8853, ""},
  };
  for (const auto& c : cases) {
    AppConfig config;
    config.encrypted_dns_url = c.setting;
    // Only the parsed server is checked; no client is built here.
    auto resolver = api::build_encrypted_dns_resolver(config);
    ASSERT_TRUE(resolver) << c.setting;
    EXPECT_EQ(resolver->server().port, c.port) << c.setting;
    EXPECT_EQ(resolver->server().path, c.path) << c.setting;
    EXPECT_EQ(resolver->server().ip, "127.0.0.1");
  }
}

// The cookie sites need names: the fake DoH server maps them to loopback.
class CookieTest : public ::testing::Test {
 protected:
  void SetUp() override {
    forum().reset();
    forum().set_default("/api/c", R"({"status":200,"body":"ok"})");
    for (const char* host : {"api.forum.example", "img.forum.test", "image.forum.example"}) {
      forum().dns(host, "127.0.0.1");
    }
  }

  // u1 holds a bare value and u2 one that already carries the prefix. `active` picks one of them
  // by its name.
  AppConfig config_with(std::string active) {
    AppConfig config;
    config.encrypted_dns_url = doh_url();
    config.cookies = {{"u1", "abc"}, {"u2", "userhash=xyz"}};
    config.active_user_hash = std::move(active);
    return config;
  }

  // The fetch's own result is ignored. The answer is the cookie header of the last /api/c request
  // the forum saw: "" when that request had none, "<no request>" when none arrived.
  std::string cookie_sent_to(std::string_view host) {
    fetch(get(at(host, "/api/c")));
    const auto records = forum().requests("/api/c");
    if (records.empty()) return "<no request>";
    const auto* cookie = records.back().find("headers")->find("cookie");
    return cookie ? cookie->as_string() : "";
  }
};

// The cookie is applied once, then survives a rebuild without another apply, because the jar
// outlives the client. A name matching no saved cookie empties it.
TEST_F(CookieTest, the_active_cookie_is_sent_kept_across_a_rebuild_and_cleared) {
  use_config(config_with("u1"));
  api::apply_active_cookie();
  EXPECT_EQ(cookie_sent_to("api.forum.example"), "userhash=abc");

  // A settings change rebuilds the client; the jar is shared.
  AppConfig changed = config_with("u1");
  // A changed setting is enough to make use_config build a new client.
  changed.proxy_url = "ftp://ignored:1";
  use_config(changed);
  EXPECT_EQ(cookie_sent_to("api.forum.example"), "userhash=abc");

  // A value that already has the prefix is stored as it is.
  use_config(config_with("u2"));
  api::apply_active_cookie();
  EXPECT_EQ(cookie_sent_to("api.forum.example"), "userhash=xyz");
  EXPECT_EQ(api::active_cookie_value(), "userhash=xyz");

  // An active hash that names no saved cookie clears it everywhere.
  use_config(config_with("nobody"));
  api::apply_active_cookie();
  EXPECT_EQ(cookie_sent_to("api.forum.example"), "");
  EXPECT_EQ(api::active_cookie_value(), std::nullopt);
}

TEST_F(CookieTest, a_custom_image_host_is_a_fifth_cookie_site) {
  AppConfig config = config_with("u1");
  config.image_cdn_url = at("img.forum.test", "");
  use_config(config);
  ASSERT_TRUE(api::custom_image_cookie_host());
  EXPECT_EQ(api::custom_image_cookie_host()->second, "img.forum.test");
  api::apply_active_cookie();
  EXPECT_EQ(cookie_sent_to("img.forum.test"), "userhash=abc");
  // Clears the cookie again, so the jar holds none when the cases below run.
  use_config(config_with("nobody"));
  api::apply_active_cookie();

  // Only an https URL on a host other than the forum's own names adds a site. A loopback address,
  // an IPv6 literal, the forum's image host and plain http add none.
  const struct {
    std::string image_cdn_url;
    bool fifth_site;
  } cases[] = {{"https://127.0.0.1:8443", false},
               {"https://[::1]/img", false},
               {"https://image.forum.example", false},
               {"https://cdn.elsewhere.test/x/", true},
               {"http://cdn.elsewhere.test", false}};
  for (const auto& c : cases) {
    AppConfig cfg;
    cfg.image_cdn_url = c.image_cdn_url;
    // Only the settings are published. custom_image_cookie_host is read from them without building
    // a client.
    set_global_settings(cfg);
    EXPECT_EQ(api::custom_image_cookie_host().has_value(), c.fifth_site) << c.image_cdn_url;
  }
}

TEST(BaseUrls, api_bases_from_the_configuration) {
  const struct {
    std::string base_api_url;
    std::string post_api_url;
    std::string api_base;
    std::string post_api_base;
    std::string post_form_base;
  } cases[] = {
      {"http://api.elsewhere.test", "", "https://api.forum.example/api", "https://web.kelmar.example/Api",
       "https://web.kelmar.example/Home/Forum"},
      {"https://api.elsewhere.test///", " https://p.test/x/ ", "https://api.elsewhere.test/api", "https://p.test/x/api",
       "https://p.test/x/Home/Forum"},
      {"https://m.kelmar.example/", "https://KELMAR.test", "https://m.kelmar.example/Api", "https://KELMAR.test/api",
       "https://KELMAR.test/Home/Forum"},
  };
  for (const auto& c : cases) {
    AppConfig config;
    config.base_api_url = c.base_api_url;
    config.post_api_url = c.post_api_url;
    set_global_settings(config);
    EXPECT_EQ(api::effective_api_base(), c.api_base) << c.base_api_url;
    EXPECT_EQ(api::post_api_base(), c.post_api_base) << c.post_api_url;
    EXPECT_EQ(api::post_form_base(), c.post_form_base) << c.post_api_url;
  }
  // Restores the empty configuration so later tests in the binary start from it.
  set_global_settings(AppConfig{});
}

TEST(BaseUrls, the_cookie_pair) {
  EXPECT_EQ(api::userhash_cookie_pair("abc"), "userhash=abc");
  // An existing prefix is not doubled.
  EXPECT_EQ(api::userhash_cookie_pair("userhash=abc"), "userhash=abc");
  // Without an "=", the whole text is taken as the value.
  EXPECT_EQ(api::userhash_cookie_pair("userhash"), "userhash=userhash");
}

}  // namespace
}  // namespace orvel::core::testing
