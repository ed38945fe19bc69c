// Checks of user-entered settings that the service and the front end must
// agree on: proxy addresses, encrypted-DNS servers, forum endpoints and log
// levels. None of them fails: a refused address becomes the error of a
// UrlCheck, an unknown level word becomes "info".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvel::common {

// Exactly one of the two members is set.
struct UrlCheck {
  std::optional<std::string> normalized;  // "" when the input was empty or blank
  std::optional<std::string> error;

  static UrlCheck ok(std::string v) { return UrlCheck{std::move(v), std::nullopt}; }
  static UrlCheck fail(std::string e) { return UrlCheck{std::nullopt, std::move(e)}; }
  friend bool operator==(const UrlCheck&, const UrlCheck&) = default;
};

// http(s)://host:port or socks(4|5|5h)://host:port with an explicit port.
UrlCheck validate_proxy_url(std::string_view raw);
// https://host/... (DNS over HTTPS) or tls://host (DNS over TLS).
UrlCheck validate_encrypted_dns(std::string_view raw);
// https://host...; trailing slashes are removed.
UrlCheck normalize_endpoint(std::string_view raw);

// The service's level set: off trace debug info warn error.
std::string normalize_log_level(std::string_view raw);
// The front end's level set: "warning" in place of "warn".
std::string normalize_app_log_level(std::string_view raw);

}  // namespace orvel::common
