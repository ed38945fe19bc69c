/*
 * Drives parse_url through tables. The success cases compare scheme, host and port; the error
 * cases compare the exact error text. The cases pin down lower-casing, dropping a default port,
 * IPv4 forms in other radixes, IPv6 reserialisation, percent-decoding and IDNA for special
 * schemes, and opaque hosts for the rest.
 */
#include "common/src/util/url.h"

#include <gtest/gtest.h>

namespace orvel::common {
namespace {

// A missing host or port is written as nullopt, so "no host" and "empty host" stay distinct.
struct UrlCase {
  std::string_view input;
  std::string_view scheme;
  std::optional<std::string_view> host;
  std::optional<int> port;
};

TEST(ParseUrl, parses_scheme_host_and_non_default_port) {
  const UrlCase cases[] = {
      {"HTTP://Example.COM:8080/x", "http", "example.com", 8080},
      {"http://example.com:80", "http", "example.com", std::nullopt},
      {"https://example.com:443/", "https", "example.com", std::nullopt},
      {"https://a.b:0444", "https", "a.b", 444},
      {"socks5://127.0.0.1:1080", "socks5", "127.0.0.1", 1080},
      {"socks5://Host.Example:1080", "socks5", "Host.Example", 1080},  // opaque host keeps case
      {"socks5://user:pa:ss@h:1", "socks5", "h", 1},
      {"tls://", "tls", "", std::nullopt},
      {"tls://dns.example", "tls", "dns.example", std::nullopt},
      {"localhost:1080", "localhost", std::nullopt, std::nullopt},
      {"socks5:host:1080", "socks5", std::nullopt, std::nullopt},
      {"http:\\\\h\\p", "http", "h", std::nullopt},
      {"http:h", "http", "h", std::nullopt},
      {"http://0x7f.1/", "http", "127.0.0.1", std::nullopt},
      {"http://[0:0::1]:8080", "http", "[::1]", 8080},
      {"http://[1:0:0:2::3:0]/", "http", "[1::2:0:0:3:0]", std::nullopt},
      {"http://[::ffff:1.2.3.4]/", "http", "[::ffff:102:304]", std::nullopt},
      {"http://%41.com", "http", "a.com", std::nullopt},
      {"http://例子.测试", "http", "xn--fsqu00a.xn--0zwm56d", std::nullopt},
      {"https://h:", "https", "h", std::nullopt},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.input);
    ASSERT_TRUE(u.has_value()) << c.input << ": " << u.error();
    EXPECT_EQ(u->scheme, c.scheme) << c.input;
    EXPECT_EQ(u->host, c.host ? std::optional<std::string>(std::string(*c.host)) : std::nullopt)
        << c.input;
    // Converts the stored uint16_t port to int so it compares with the table's type.
    EXPECT_EQ(u->port ? std::optional<int>(*u->port) : std::nullopt, c.port) << c.input;
  }
}

TEST(ParseUrl, reports_the_error_kind) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"127.0.0.1:1080", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"//host", "relative URL without a base"},
      {"noscheme", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://:80", "empty host"},
      {"socks5://:1080", "empty host"},
      {"http://user@", "empty host"},
      {"http://h:99999", "invalid port number"},
      {"http://h:12a", "invalid port number"},
      {"socks5://h:-1", "invalid port number"},
      {"http://1.2.3.256", "invalid IPv4 address"},
      {"http://1.2.3.4.5", "invalid IPv4 address"},
      {"http://999.1.1.1", "invalid IPv4 address"},
      {"http://09.1", "invalid IPv4 address"},
      {"http://[::1", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]", "invalid IPv6 address"},
      {"http://[::1]x", "invalid IPv6 address"},
      {"socks5://[zz]:1", "invalid IPv6 address"},
      {"http://a<b", "invalid domain character"},
      {"http://a%25b", "invalid domain character"},
      {"socks5://a<b:1", "invalid domain character"},
      {"http://xn--a.com", "invalid international domain name"},
  };
  // Only the error text is compared, so these strings must match url.cpp's constants exactly.
  for (const auto& [input, error] : cases) {
    auto u = parse_url(input);
    ASSERT_FALSE(u.has_value()) << input;
    EXPECT_EQ(u.error(), error) << input;
  }
}

}  // namespace
}  // namespace orvel::common
