/*
 * Table-driven tests of the three URL checks and the two log-level mappings. expect_cases runs one
 * check over a list of inputs and compares the normalized text and the error separately, and each
 * failure prints its input. The tables fix the exact messages, the kept case of the original text,
 * and what the URL parser decides about ports, hosts and schemes.
 */
#include "common/src/util/checks.h"

#include <gtest/gtest.h>

namespace orvel::common {
namespace {

struct CheckCase {
  std::string_view input;
  UrlCheck expected;
};

void expect_cases(UrlCheck (*check)(std::string_view), std::initializer_list<CheckCase> cases) {
  for (const auto& c : cases) {
    const UrlCheck got = check(c.input);
    // Comparing the two optionals separately, rather than the whole UrlCheck, shows in the failure
    // output which side differs.
    EXPECT_EQ(got.normalized, c.expected.normalized) << "input: " << c.input;
    EXPECT_EQ(got.error, c.expected.error) << "input: " << c.input;
  }
}

// Shared by the proxy cases that parse but lack a host or a port.
constexpr const char* kProxyMissing =
    "代理地址缺少 host 或 port；应为 http(s)://host:port 或 socks5://host:port 形式";

TEST(ValidateProxyUrl, accepts_and_refuses) {
  // Trimming also removes ideographic spaces (U+3000). Accepted text keeps its case, path and user
  // info. The default ports 80 and 443 count as missing, "socks5:h:1080" parses without a host,
  // and "localhost:1080" parses with "localhost" as its scheme.
  expect_cases(validate_proxy_url, {
      {"", UrlCheck::ok("")},
      {" \t\u3000", UrlCheck::ok("")},
      {"  SOCKS5://127.0.0.1:1080", UrlCheck::ok("SOCKS5://127.0.0.1:1080")},
      {"socks5h://Proxy.Local:1080/", UrlCheck::ok("socks5h://Proxy.Local:1080/")},
      {"socks://h:1", UrlCheck::ok("socks://h:1")},
      {"SOCKS5H://Proxy:1080", UrlCheck::ok("SOCKS5H://Proxy:1080")},
      {"socks4://h:1", UrlCheck::ok("socks4://h:1")},
      {"http://user:secret@h:8080", UrlCheck::ok("http://user:secret@h:8080")},
      {"http://h:8080", UrlCheck::ok("http://h:8080")},
      {"https://h:8443", UrlCheck::ok("https://h:8443")},
      {"http://h", UrlCheck::fail(kProxyMissing)},
      {"http://h:80", UrlCheck::fail(kProxyMissing)},
      {"https://h:443", UrlCheck::fail(kProxyMissing)},
      {"socks5://h", UrlCheck::fail(kProxyMissing)},
      {"socks5:h:1080", UrlCheck::fail(kProxyMissing)},
      {"127.0.0.1:1080",
       UrlCheck::fail("代理地址不是合法的 URL（relative URL without a base）；应为 "
                      "http(s)://host:port 或 socks5://host:port 形式")},
      {"http://h:70000",
       UrlCheck::fail("代理地址不是合法的 URL（invalid port number）；应为 "
                      "http(s)://host:port 或 socks5://host:port 形式")},
      {"localhost:1080",
       UrlCheck::fail("不支持的代理协议「localhost」；仅支持 http / https / socks4 / socks5 / "
                      "socks5h")},
      {"socks4a://h:1",
       UrlCheck::fail("不支持的代理协议「socks4a」；仅支持 http / https / socks4 / socks5 / "
                      "socks5h")},
      {"FTP://h:1",
       UrlCheck::fail("不支持的代理协议「ftp」；仅支持 http / https / socks4 / socks5 / socks5h")},
  });
}

constexpr const char* kDnsMissing =
    "加密 DNS 地址缺少 host；应为 https://host/dns-query 或 tls://host 形式";

TEST(ValidateEncryptedDns, accepts_and_refuses) {
  expect_cases(validate_encrypted_dns, {
      {"", UrlCheck::ok("")},
      {"tls://dns.example", UrlCheck::ok("tls://dns.example")},
      {" https://dns.example/dns-query ", UrlCheck::ok("https://dns.example/dns-query")},
      {"TLS://1.1.1.1:853", UrlCheck::ok("TLS://1.1.1.1:853")},
      {"tls://", UrlCheck::fail(kDnsMissing)},
      {"tls:dns.example", UrlCheck::fail(kDnsMissing)},
      {"udp://8.8.8.8",
       UrlCheck::fail("加密 DNS 仅支持 https（DoH）与 tls（DoT）协议，当前协议「udp」无效")},
      {"http://dns.example/dns-query",
       UrlCheck::fail("加密 DNS 仅支持 https（DoH）与 tls（DoT）协议，当前协议「http」无效")},
      {"https://",
       UrlCheck::fail("加密 DNS 地址不是合法的 URL（empty host）；应为 "
                      "https://host/dns-query 或 tls://host 形式")},
  });
}

TEST(NormalizeEndpoint, accepts_and_refuses) {
  // All trailing slashes go, the host keeps its case, and an explicit :443 stays because the
  // original text is returned.
  expect_cases(normalize_endpoint, {
      {"", UrlCheck::ok("")},
      {"https://Forum.Example//", UrlCheck::ok("https://Forum.Example")},
      {" https://forum.example/api/// ", UrlCheck::ok("https://forum.example/api")},
      {"HTTPS://forum.example:443", UrlCheck::ok("HTTPS://forum.example:443")},
      {"http://forum.example", UrlCheck::fail("端点必须是 https 协议（当前不是 https://）")},
      {"forum.example",
       UrlCheck::fail("不是合法的 URL（relative URL without a base）；应为 https://host 形式")},
      {"https://[::1", UrlCheck::fail("不是合法的 URL（invalid IPv6 address）；应为 https://host 形式")},
  });
}

TEST(NormalizeLogLevel, maps_words_to_the_service_set) {
  // "warning" is unknown to the service set, so it becomes "info".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" WARN ", "warn"}, {"warning", "info"}, {"", "info"},     {"verbose", "info"},
      {"Off", "off"},     {"TRACE", "trace"},  {"debug", "debug"}, {"\u3000error\t", "error"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_log_level(in), out) << in;
}

TEST(NormalizeAppLogLevel, maps_words_to_the_front_end_set) {
  // "warn" and "warning" both give the front end's "warning".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"warn", "warning"}, {"Warning", "warning"}, {"", "info"},   {"verbose", "info"},
      {" off", "off"},     {"DEBUG", "debug"},     {"error", "error"}, {"trace", "trace"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_app_log_level(in), out) << in;
}

}  // namespace
}  // namespace orvel::common
