// The keys of config.toml, one table per record: each key with the member
// it fills, whether a file must give it, and whether its value is a
// credential. Reading (config_read.h), writing (AppConfig::to_toml) and the
// redaction of reading errors all walk these tables, so a field added here
// is read, written and, when secret, kept out of every error text at once.
//
// The order of a table is the order of the members in the record, of the
// keys in the written file and of the values in the sequence form.
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/src/config/app_config.h"

namespace orvel::core::config_fields {

template <typename Rec, typename T>
struct Field {
  using Record = Rec;
  using Type = T;
  std::string_view key;
  T Rec::*member;
  bool secret = false;    // a credential: its value never goes into an error text
  bool required = false;  // a record read from a file without it is an error
};

struct Flags {
  bool secret = false;
  bool required = false;
};

template <typename Rec, typename T>
constexpr Field<Rec, T> field(std::string_view key, T Rec::*member, Flags flags = {}) {
  return Field<Rec, T>{key, member, flags.secret, flags.required};
}

inline constexpr Flags kSecret{.secret = true};

inline constexpr auto kCookieItem = std::tuple{
    field("user_hash", &CookieItem::user_hash, {.required = true}),
    field("cookie_value", &CookieItem::cookie_value, {.secret = true, .required = true}),
};

inline constexpr auto kAutoTrimPolicy = std::tuple{
    field("enabled", &AutoTrimPolicy::enabled),
    field("use_recent_days", &AutoTrimPolicy::use_recent_days),
    field("keep_recent_days", &AutoTrimPolicy::keep_recent_days),
    field("use_min_count", &AutoTrimPolicy::use_min_count),
    field("keep_min_count", &AutoTrimPolicy::keep_min_count),
    field("count_by_published_at", &AutoTrimPolicy::count_by_published_at),
};

inline constexpr auto kAppConfig = std::tuple{
    field("theme", &AppConfig::theme),
    // Each cookie holds its credential; the list is secret as a whole.
    field("cookies", &AppConfig::cookies, kSecret),
    field("active_user_hash", &AppConfig::active_user_hash),
    field("subscription_uuids", &AppConfig::subscription_uuids),
    field("active_subscription_uuid", &AppConfig::active_subscription_uuid),
    field("app_log_level", &AppConfig::app_log_level),
    field("log_level", &AppConfig::log_level),
    field("use_system_proxy", &AppConfig::use_system_proxy),
    // A proxy URL may carry userinfo.
    field("proxy_url", &AppConfig::proxy_url, kSecret),
    field("proxy_username", &AppConfig::proxy_username, kSecret),
    field("proxy_password", &AppConfig::proxy_password, kSecret),
    field("encrypted_dns_url", &AppConfig::encrypted_dns_url),
    field("base_api_url", &AppConfig::base_api_url),
    field("post_api_url", &AppConfig::post_api_url),
    field("image_cdn_url", &AppConfig::image_cdn_url),
    field("minimal_mode", &AppConfig::minimal_mode),
    field("no_image_mode", &AppConfig::no_image_mode),
    field("image_render_mode", &AppConfig::image_render_mode),
    field("sync_feed_to_favorite", &AppConfig::sync_feed_to_favorite),
    field("spoiler_hover_all", &AppConfig::spoiler_hover_all),
    field("mouse_back", &AppConfig::mouse_back),
    field("continue_browse", &AppConfig::continue_browse),
    field("show_recent_replies", &AppConfig::show_recent_replies),
    field("show_recent_replies_divider", &AppConfig::show_recent_replies_divider),
    field("classic_link_color", &AppConfig::classic_link_color),
    field("auto_trim", &AppConfig::auto_trim),
    field("search_extra_words", &AppConfig::search_extra_words),
    field("use_builtin_search_words", &AppConfig::use_builtin_search_words),
};

// The table of a record type; records are the types that have one.
template <typename Rec>
struct Table;
template <>
struct Table<AppConfig> {
  static constexpr const auto& fields = kAppConfig;
  static constexpr std::string_view name = "AppConfig";
};
template <>
struct Table<CookieItem> {
  static constexpr const auto& fields = kCookieItem;
  static constexpr std::string_view name = "CookieItem";
};
template <>
struct Table<AutoTrimPolicy> {
  static constexpr const auto& fields = kAutoTrimPolicy;
  static constexpr std::string_view name = "AutoTrimPolicy";
};

template <typename T>
concept IsRecord = requires { Table<T>::fields; };

template <typename T>
struct IsRecordList : std::false_type {};
template <typename T>
  requires IsRecord<T>
struct IsRecordList<std::vector<T>> : std::true_type {};

// Calls f(field) for every field of the table, in order.
template <typename Fields, typename F>
constexpr void for_each_field(const Fields& fields, F&& f) {
  std::apply([&](const auto&... each) { (f(each), ...); }, fields);
}

}  // namespace orvel::core::config_fields
