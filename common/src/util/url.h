// A parser for absolute URLs that follows the WHATWG URL Standard for the
// properties the address checks rely on: the scheme is lower-cased, the
// special schemes (http, https, ws, wss, ftp, file) require a host, hosts of
// special schemes go through IDNA and the IPv4/IPv6 parsers, and a port equal
// to the scheme's default is dropped. Paths, queries and fragments are not
// modelled: the checks store the text as typed, never a re-serialisation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::common {

struct ParsedUrl {
  std::string scheme;               // lower-cased
  std::optional<std::string> host;  // serialised host; "" for an empty opaque host
  std::optional<std::uint16_t> port;  // absent when not given or equal to the default
  bool special = false;
};

// Parses an absolute URL (no base). Errors are the texts the checks quote:
// "empty host", "invalid international domain name", "invalid port number",
// "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
// "relative URL without a base".
std::expected<ParsedUrl, std::string_view> parse_url(std::string_view input);

}  // namespace orvel::common
