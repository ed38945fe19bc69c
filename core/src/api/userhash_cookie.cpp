/*
 * Writes the userhash cookie into COOKIE_JAR as one Domain-scoped line per cookie host, and
 * expires it by writing an already-expired line to the same hosts. apply_active_cookie and
 * active_cookie_value each take one snapshot of GLOBAL_SETTINGS and find the first saved cookie
 * whose user_hash equals active_user_hash. custom_image_cookie_host adds the configured image host
 * as a further site, but only when it is neither a built-in host nor an IP address.
 */
#include "core/src/api/userhash_cookie.h"

#include <fmt/format.h>

#include <array>

#include "base/log.h"
#include "common/src/util/url.h"
#include "core/src/api/cookie_jar.h"
#include "core/src/api/http_client.h"
#include "core/src/config/forum_site.h"
#include "core/src/config/settings.h"

namespace orvel::core::api {
namespace {

// Each of these hosts gets its own Domain line on every set or clear.
constexpr std::array<std::string_view, 4> kCookieHosts = {kDefaultApiHost, kDefaultImageHost, kForumWebHost,
                                                          kForumSecondWebHost};

// The empty value, the expiry at the epoch and Max-Age=0 together mark the cookie expired under
// the cookie rules.
constexpr std::string_view kExpiredLine = "userhash=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0";

bool is_ip_host(std::string_view host) {
  if (host.starts_with('[')) return true;
  // The URL parser writes IPv4 hosts in dotted decimal.
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

void store_for_every_site(std::string_view cookie) {
  for (const auto host : kCookieHosts) {
    // For example, "userhash=X" and host h give "userhash=X; Domain=h; Path=/".
    COOKIE_JAR.store(fmt::format("{}; Domain={}; Path=/", cookie, host));
  }
  // The custom host never equals a built-in one, so no host is written twice.
  if (auto custom = custom_image_cookie_host()) {
    COOKIE_JAR.store(fmt::format("{}; Domain={}; Path=/", cookie, custom->second));
  }
}

}  // namespace

std::string userhash_cookie_pair(std::string_view cookie_value) {
  // For example, "X" becomes "userhash=X", and "userhash=X" stays as it is.
  if (cookie_value.starts_with("userhash=")) return std::string(cookie_value);
  return "userhash=" + std::string(cookie_value);
}

void set_userhash_cookie(std::string_view user_hash, std::string_view cookie_value) {
  store_for_every_site(userhash_cookie_pair(cookie_value));
  // Only the identity's hash is logged, never the cookie value.
  base::log_debug(kClientTarget, "已更新饼干", {{"cookie", user_hash}});
}

void clear_userhash_cookie() {
  store_for_every_site(kExpiredLine);
  base::log_debug(kClientTarget, "已清除 jar 中残留的 userhash cookie");
}

void apply_active_cookie() {
  // One snapshot serves both the list and the active hash, so they always belong to the same
  // configuration.
  const auto config = GLOBAL_SETTINGS.load();
  for (const auto& item : config->cookies) {
    if (item.user_hash == config->active_user_hash) {
      set_userhash_cookie(item.user_hash, item.cookie_value);
      // The first matching item wins; any later item with the same hash is ignored.
      return;
    }
  }
  // With no matching item, whatever the jar still holds is expired instead.
  clear_userhash_cookie();
}

std::optional<std::string> active_cookie_value() {
  const auto config = GLOBAL_SETTINGS.load();
  for (const auto& item : config->cookies) {
    if (item.user_hash == config->active_user_hash) return item.cookie_value;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> custom_image_cookie_host() {
  std::string url = effective_image_cdn_url(*GLOBAL_SETTINGS.load());
  auto parsed = common::parse_url(url);
  // A URL that does not parse, or has a missing or empty host, adds no site.
  if (!parsed || !parsed->host || parsed->host->empty()) return std::nullopt;
  const std::string& host = *parsed->host;
  for (const auto builtin : kCookieHosts) {
    if (host == builtin) return std::nullopt;
  }
  if (is_ip_host(host)) return std::nullopt;
  // The URL is returned with the host; store_for_every_site uses only the host.
  return std::pair{std::move(url), host};
}

}  // namespace orvel::core::api
