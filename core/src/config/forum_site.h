// The forum's sites as the configuration selects them, and the active
// identity among the saved cookies. The cookie jar itself belongs to the
// HTTP client (core/src/api), which applies the active cookie.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/src/util/forum_hosts.h"
#include "core/src/config/app_config.h"

namespace orvel::core {

using common::kDefaultApiHost;
using common::kDefaultImageHost;
using common::kForumSecondWebHost;
using common::kForumWebHost;

// The trimmed text without its trailing slashes when it is an https URL with
// a host; nothing for anything else (the caller falls back to its default).
std::optional<std::string> normalize_base_url(std::string_view configured);

std::string effective_base_api_url(const AppConfig& config);
std::string effective_post_api_url(const AppConfig& config);
std::string effective_image_cdn_url(const AppConfig& config);

// Trims every cookie's user_hash and cookie_value (Unicode white space) and
// drops items where either is then empty; the active hash is the trimmed
// request when a remaining item has it, else the first item's, else "".
std::pair<std::vector<CookieItem>, std::string> select_active_user_hash(
    const std::vector<CookieItem>& cookies, std::string_view requested);

}  // namespace orvel::core
