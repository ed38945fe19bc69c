// The forum's identity cookie, userhash, in COOKIE_JAR: written for every
// forum site (the four built-in ones and a user-chosen image host), removed
// again, and kept in step with the active identity of the configuration.
// Cookie values never reach a log line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvel::core::api {

// "userhash=" + value, or the value itself when it already starts so.
std::string userhash_cookie_pair(std::string_view cookie_value);

// Stores the pair for every cookie site; `user_hash` only names the
// identity in the log.
void set_userhash_cookie(std::string_view user_hash, std::string_view cookie_value);
// Expires the cookie at every cookie site.
void clear_userhash_cookie();
// Sets the cookie of GLOBAL_SETTINGS' active identity, or clears it when
// no saved cookie has the active hash.
void apply_active_cookie();
// The cookie value of the active identity, if a saved cookie has its hash.
std::optional<std::string> active_cookie_value();

// The image host as an extra cookie site: the effective image base's URL
// and host, unless that host is a built-in forum host or an IP address.
std::optional<std::pair<std::string, std::string>> custom_image_cookie_host();

}  // namespace orvel::core::api
