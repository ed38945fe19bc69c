/*
 * Implements the configuration handlers: it turns a submitted configuration into a cleaned
 * AppConfig, answers with the settings plus the stored favourites, applies updates and drops cache
 * entries. update_config builds and validates the new settings before it takes a one-permit gate.
 * Under that gate it compares them with the settings in force and saves them to disk on the
 * blocking pool. Only after a successful save does it swap the global settings and refresh the
 * cookie, the image host and the HTTP client. Database reads and writes here run through
 * run_blocking with a copy of the store handle.
 */
#include "core/src/handlers/config.h"

#include <fmt/format.h>

#include <memory>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "common/src/util/checks.h"
#include "core/src/api/http_client.h"
#include "core/src/api/image_cdn.h"
#include "core/src/runtime/semaphore.h"
#include "core/src/api/userhash_cookie.h"
#include "core/src/config/forum_site.h"
#include "core/src/config/settings.h"
#include "core/src/handlers/converters.h"
#include "core/src/handlers/errors.h"
#include "core/src/runtime/run_blocking.h"
#include "core/src/storage/db/favorite.h"
#include "core/src/storage/db/thread.h"
#include "core/src/storage/memory/caches.h"

namespace orvel::core::handlers {

namespace {

namespace db = storage::db;
namespace memory = storage::memory;

// Returns an owned copy because base::trim yields a view into the argument, which may be a
// temporary message field.
std::string trimmed(std::string_view s) { return std::string(base::trim(s)); }

// The stored favourites as the configuration answer carries them; a failed
// read is logged and answers none.
asio::awaitable<v1::AppConfig> config_answer(const HandlerContext& context, std::shared_ptr<const AppConfig> config) {
  // The lambda captures its own copy of the shared store handle, so the blocking job does not
  // depend on the context outliving the suspension.
  auto read = [store = context.store] { return db::list_favorites(*store); };
  auto favorites = co_await run_blocking(std::move(read));
  std::vector<v1::FavoriteItem> items;
  // A failed read still answers with the configuration itself, only with an empty favourites list.
  if (favorites) {
    items = favorites_to_items(*favorites);
  } else {
    base::log_warn(kConfigLogTarget, "读取星标列表失败", {{"error", favorites.error().report()}});
  }
  co_return app_config_message(*config, std::move(items));
}

// One UpdateConfig at a time: two overlapping calls would otherwise write
// config.toml and swap the settings in either order.
Semaphore& update_gate() {
  // A function-local static is built once on first use, so every update_config call waits on the
  // same single permit.
  static Semaphore gate(1);
  return gate;
}

// Only logs; the caller decides whether the proxy and DNS settings changed, so that comparison is
// made once. The system-proxy switch is compared here directly.
void log_changes(const AppConfig& old, const AppConfig& next, bool proxy_changed, bool dns_changed) {
  if (old.use_system_proxy != next.use_system_proxy) {
    base::log_info(kConfigLogTarget,
                   fmt::format("系统代理开关已变更（{}）", next.use_system_proxy ? "开启" : "关闭"),
                   {{"use_system_proxy", next.use_system_proxy}});
  }
  if (proxy_changed) {
    base::log_info(kConfigLogTarget, "自定义代理配置已修改（用户代理优先级高于系统代理）",
                   {{"proxy_url", next.proxy_url},
                    {"has_username", !next.proxy_username.empty()},
                    {"has_password", !next.proxy_password.empty()}});
  }
  if (dns_changed) {
    // A blank DNS address after trimming is logged as the switch back to default resolution rather
    // than as a new address.
    if (!base::trim(next.encrypted_dns_url).empty()) {
      base::log_info(kConfigLogTarget, "加密 DNS 配置已修改", {{"encrypted_dns_url", next.encrypted_dns_url}});
    } else {
      base::log_info(kConfigLogTarget, "加密 DNS 已关闭（清空地址，回退默认解析）");
    }
  }
}

}  // namespace

std::variant<AppConfig, std::string> config_from_message(const v1::AppConfig& m) {
  AppConfig c;
  c.theme = trimmed(m.theme());
  // A blank or whitespace-only theme becomes the default, so the stored theme is never empty.
  if (c.theme.empty()) c.theme = std::string(kDefaultTheme);
  std::vector<CookieItem> cookies;
  cookies.reserve(static_cast<std::size_t>(m.cookies_size()));
  for (const auto& item : m.cookies()) cookies.push_back({item.user_hash(), item.cookie_value()});
  // The cookie list and the active user hash are chosen together by select_active_user_hash from
  // the submitted list and hash.
  std::tie(c.cookies, c.active_user_hash) = select_active_user_hash(cookies, m.active_user_hash());
  c.subscription_uuids.assign(m.subscription_uuids().begin(), m.subscription_uuids().end());
  const std::string& active_uuid = m.active_subscription_uuid();
  bool listed = false;
  // Runs over the whole list without stopping early; listed ends true if any entry equals the
  // active UUID.
  for (const auto& uuid : c.subscription_uuids) listed = listed || uuid == active_uuid;
  // A non-empty active UUID is kept only if it is in the list; otherwise the first UUID is used.
  // Example: list [a, b] with active c gives a. With an empty list the field keeps its AppConfig
  // default.
  if (!active_uuid.empty() && listed) {
    c.active_subscription_uuid = active_uuid;
  } else if (!c.subscription_uuids.empty()) {
    c.active_subscription_uuid = c.subscription_uuids.front();
  }
  c.app_log_level = common::normalize_app_log_level(m.app_log_level());
  c.log_level = common::normalize_log_level(m.log_level());
  c.use_system_proxy = m.use_system_proxy();
  c.proxy_url = trimmed(m.proxy_url());
  c.proxy_username = trimmed(m.proxy_username());
  // The password is stored untrimmed, unlike the address and user name, so surrounding spaces stay
  // part of it.
  c.proxy_password = m.proxy_password();
  c.encrypted_dns_url = trimmed(m.encrypted_dns_url());
  // An address the HTTP client would refuse is refused here, before it is
  // saved: stored, it would leave the client on its old settings at every
  // start without the user being told.
  if (auto check = common::validate_proxy_url(c.proxy_url); check.error) return *check.error;
  if (auto check = common::validate_encrypted_dns(c.encrypted_dns_url); check.error) return *check.error;
  // The base API address is stored as given. The post and image addresses go through
  // normalize_base_url, and one it cannot normalize is stored as an empty string rather than
  // refused.
  c.base_api_url = m.base_api_url();
  c.post_api_url = normalize_base_url(m.post_api_url()).value_or("");
  c.image_cdn_url = normalize_base_url(m.image_cdn_url()).value_or("");
  c.minimal_mode = m.minimal_mode();
  c.no_image_mode = m.no_image_mode();
  c.image_render_mode = m.image_render_mode();
  c.sync_feed_to_favorite = m.sync_feed_to_favorite();
  c.spoiler_hover_all = m.spoiler_hover_all();
  c.mouse_back = m.mouse_back();
  c.continue_browse = m.continue_browse();
  c.show_recent_replies = m.show_recent_replies();
  c.show_recent_replies_divider = m.show_recent_replies_divider();
  c.classic_link_color = m.classic_link_color();
  // An absent policy is all zeros and false, not the built-in default.
  const auto& trim = m.auto_trim();
  c.auto_trim.enabled = trim.enabled();
  c.auto_trim.keep_recent_days = trim.keep_recent_days();
  c.auto_trim.keep_min_count = trim.keep_min_count();
  c.auto_trim.count_by_published_at = trim.count_by_published_at();
  c.auto_trim.use_recent_days = trim.use_recent_days();
  c.auto_trim.use_min_count = trim.use_min_count();
  c.search_extra_words.assign(m.search_extra_words().begin(), m.search_extra_words().end());
  // An empty submitted list is replaced by the built-in words, so the stored list is never empty.
  if (c.search_extra_words.empty()) {
    c.search_extra_words.assign(BUILTIN_SEARCH_WORDS.begin(), BUILTIN_SEARCH_WORDS.end());
  }
  c.use_builtin_search_words = m.use_builtin_search_words();
  return c;
}

asio::awaitable<rpc::Reply<v1::AppConfig>> get_config(HandlerContext context, v1::EmptyRequest) {
  co_return co_await config_answer(context, GLOBAL_SETTINGS.load());
}

asio::awaitable<rpc::Reply<v1::AppConfig>> update_config(HandlerContext context, v1::UpdateConfigRequest request) {
  // Without this check, request.config() would yield an all-default message that would then be
  // saved.
  if (!request.has_config()) {
    co_return std::unexpected(rpc::RpcStatus{rpc::code::kInvalidArgument, "config 不能为空", {}});
  }
  // Building and validating happen before the gate, so a refused request never waits on another
  // update.
  auto built = config_from_message(request.config());
  if (auto* refusal = std::get_if<std::string>(&built)) {
    co_return std::unexpected(rpc::RpcStatus{rpc::code::kInvalidArgument, *refusal, {}});
  }
  auto next = std::make_shared<const AppConfig>(std::move(std::get<AppConfig>(built)));

  auto permit = co_await update_gate().acquire();
  // The old settings are read only after the permit is held, so the change flags compare against
  // the settings in force and not against ones another update is about to replace.
  const std::shared_ptr<const AppConfig> old = GLOBAL_SETTINGS.load();
  const bool proxy_changed = next->proxy_url != old->proxy_url || next->proxy_username != old->proxy_username ||
                             next->proxy_password != old->proxy_password;
  const bool dns_changed = next->encrypted_dns_url != old->encrypted_dns_url;
  const bool image_host_changed = next->image_cdn_url != old->image_cdn_url;
  // Any change to the system-proxy switch, the custom proxy or the DNS address counts as a network
  // change and triggers the client rebuild below.
  const bool network_changed = next->use_system_proxy != old->use_system_proxy || proxy_changed || dns_changed;
  // The changes are logged before the save, so they are logged even when the save then fails.
  log_changes(*old, *next, proxy_changed, dns_changed);

  auto save = [next] { return next->save(); };
  auto saved = co_await run_blocking(std::move(save));
  // On a failed save nothing in memory has changed yet, so the running settings and the file still
  // agree.
  if (!saved) co_return std::unexpected(status_from_error(saved.error(), "保存配置失败"));

  // The global settings are swapped before the cookie, image host and client are refreshed,
  // because those calls read the settings in force (the rebuild receives GLOBAL_SETTINGS.load()).
  set_global_settings(*next);
  api::apply_active_cookie();
  if (image_host_changed) api::set_image_cdn_host(next->image_cdn_url);
  if (network_changed) co_await api::rebuild_http_client(GLOBAL_SETTINGS.load());
  // The permit is dropped before the favourites are read, so that database read does not hold up
  // the next update.
  permit.reset();
  // The answer is built from next, the configuration just saved, rather than from a fresh load.
  co_return co_await config_answer(context, next);
}

asio::awaitable<rpc::Reply<v1::SuccessResponse>> invalidate_cache(HandlerContext context,
                                                                  v1::InvalidateCacheRequest request) {
  std::int32_t type = request.cache_type();
  // Out-of-range cache types (below 0 or above 6) become kNothing instead of being passed on.
  if (type < 0 || type > 6) type = memory::MemoryStore::kNothing;
  memory::MemoryStore::invalidate(type, request.thread_id(), request.forum_id(), request.timeline_id(),
                                  request.page(), request.image_key());
  // Only a thread-page invalidation also touches the database. A failed mark is logged, and the
  // call still answers success.
  if (type == memory::MemoryStore::kThreadPage) {
    auto mark = [store = context.store, id = request.thread_id()] { return db::mark_thread_stale(*store, id); };
    auto marked = co_await run_blocking(std::move(mark));
    if (!marked) {
      base::log_warn(kConfigLogTarget, "失效 SQLite 数据库中 Thread 缓存失败",
                     {{"error", marked.error().report()}, {"thread_id", request.thread_id()}});
    }
  }
  v1::SuccessResponse response;
  response.set_success(true);
  co_return response;
}

}  // namespace orvel::core::handlers
