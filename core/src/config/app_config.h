// The service's configuration record and its text form, config.toml.
//
// Two kinds of default exist and both are binding: AppConfig{} (the built-in
// default: the settings before any file is read, and the content of a new
// config.toml) and the missing-key defaults that apply when a file that is
// read lacks a key (see config_read.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvel::core {

// One saved forum identity.
struct CookieItem {
  std::string user_hash;
  std::string cookie_value;
  friend bool operator==(const CookieItem&, const CookieItem&) = default;
};

// Automatic trimming of archived threads.
struct AutoTrimPolicy {
  bool enabled = false;
  bool use_recent_days = true;
  std::int64_t keep_recent_days = 30;
  bool use_min_count = true;
  std::int32_t keep_min_count = 10000;
  bool count_by_published_at = false;
  friend bool operator==(const AutoTrimPolicy&, const AutoTrimPolicy&) = default;
};

// Members in declaration order; that order is the order of the keys in the
// written file and of the values in the sequence form.
struct AppConfig {
  std::string theme;
  std::vector<CookieItem> cookies;
  std::string active_user_hash;
  std::vector<std::string> subscription_uuids;
  std::string active_subscription_uuid;
  std::string app_log_level;
  std::string log_level;
  bool use_system_proxy = false;
  std::string proxy_url;
  std::string proxy_username;
  std::string proxy_password;
  std::string encrypted_dns_url;
  std::string base_api_url;
  std::string post_api_url;
  std::string image_cdn_url;
  bool minimal_mode = false;
  bool no_image_mode = false;
  bool image_render_mode = false;
  bool sync_feed_to_favorite = false;
  bool spoiler_hover_all = false;
  bool mouse_back = false;
  bool continue_browse = false;
  bool show_recent_replies = false;
  bool show_recent_replies_divider = false;
  bool classic_link_color = false;
  AutoTrimPolicy auto_trim;
  std::vector<std::string> search_extra_words;
  bool use_builtin_search_words = false;

  friend bool operator==(const AppConfig&, const AppConfig&) = default;

  // The text of config.toml:
  //   top-level section   key = value, one line per key in declaration order,
  //                       without auto_trim, and without cookies unless the
  //                       list is empty ("cookies = []", second line)
  //   [[cookies]]         one section per cookie: user_hash, cookie_value
  //   [auto_trim]         its six keys in declaration order
  // Sections are separated by one empty line; every line ends with "\n".
  // Lists: "[]", "[x]", or one "    x," line per element between "[" and "]".
  // Strings take the first form that can hold them: "basic", 'literal',
  // """multi-line basic""", '''multi-line literal''', escaped basic.
  base::Result<std::string> to_toml() const;

  // Writes to_toml() to config.toml in the application directory (see
  // config_file.h for how the file is replaced). Blocking: callers on the
  // runtime's workers run it on the blocking pool.
  base::Status save() const;
};

// The missing-key default of app_log_level and log_level.
inline std::string default_log_level() { return "info"; }

// Nicknames used on the forum: they fill an empty search_extra_words at
// start-up and are the tokenizer's word list when use_builtin_search_words.
inline constexpr std::array<std::string_view, 9> BUILTIN_SEARCH_WORDS = {
    "肥肥", "肥哥", "肥姐", "老肥", "小肥", "串主", "饼干", "岛民", "岛友"};

// The tokenizer's user word list: the built-in words when the configured
// list is empty or use_builtin_search_words is set, else the configured list.
std::vector<std::string> effective_search_words(const AppConfig& config);

}  // namespace orvel::core
