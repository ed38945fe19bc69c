/*
 * Derives the forum endpoints from the configuration, falling back to built-in https hosts when a
 * configured URL does not normalize, and cleans the saved cookies before the active identity is
 * chosen.
 */
#include "core/src/config/forum_site.h"

#include "base/text.h"
#include "common/src/util/checks.h"

namespace orvel::core {
namespace {

std::string trimmed(std::string_view s) {
  // Invalid UTF-8 is repaired lossily before trimming; valid input is trimmed as it is.
  if (base::is_valid_utf8(s)) return std::string(base::trim(s));
  const std::string repaired = base::to_valid_utf8_lossy(s);
  return std::string(base::trim(repaired));
}

std::string with_default(std::string_view configured, std::string_view host) {
  if (auto url = normalize_base_url(configured)) return *url;
  return "https://" + std::string(host);
}

}  // namespace

std::optional<std::string> normalize_base_url(std::string_view configured) {
  // The endpoint check applies exactly this rule; an empty text is "not set".
  auto check = common::normalize_endpoint(configured);
  // An endpoint that fails the check and one that normalizes to empty text both give nothing, so
  // with_default falls back to its host.
  if (!check.normalized || check.normalized->empty()) return std::nullopt;
  return std::move(*check.normalized);
}

std::string effective_base_api_url(const AppConfig& config) {
  return with_default(config.base_api_url, kDefaultApiHost);
}
std::string effective_post_api_url(const AppConfig& config) {
  return with_default(config.post_api_url, kForumSecondWebHost);
}
std::string effective_image_cdn_url(const AppConfig& config) {
  return with_default(config.image_cdn_url, kDefaultImageHost);
}

std::pair<std::vector<CookieItem>, std::string> select_active_user_hash(
    const std::vector<CookieItem>& cookies, std::string_view requested) {
  std::vector<CookieItem> kept;
  for (const auto& c : cookies) {
    CookieItem item{trimmed(c.user_hash), trimmed(c.cookie_value)};
    // Dropping these before matching means a hash whose cookie is blank can never be chosen as
    // active.
    if (item.user_hash.empty() || item.cookie_value.empty()) continue;
    kept.push_back(std::move(item));
  }
  const std::string want = trimmed(requested);
  for (const auto& c : kept) {
    // Both sides are trimmed before comparing: a request " abc " selects a cookie saved as "abc".
    if (c.user_hash == want) return {std::move(kept), want};
  }
  std::string active = kept.empty() ? std::string() : kept.front().user_hash;
  return {std::move(kept), std::move(active)};
}

}  // namespace orvel::core
