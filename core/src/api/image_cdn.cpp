/*
 * Chooses the base address that image requests go to and keeps it in IMAGE_CDN_HOST. A configured
 * image_cdn_url is normalized and used as is. Otherwise resolve_image_cdn_host asks the forum's
 * getCDNPath endpoint, whose list is cached in cdn_path_cache under one empty key, takes the path
 * with the highest rate, and stores it only when unusable_cdn_address finds no objection. A limit
 * reached, a failure, an empty list or a refused address leaves the host already stored: the
 * default from start-up or the one set_image_cdn_host stores before it probes again. The whole
 * probe is bounded by the limit held in g_probe_limit_ms.
 */
#include "core/src/api/image_cdn.h"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <atomic>
#include <bit>
#include <cstdint>
#include <optional>

#include "base/log.h"
#include "common/src/util/forum_hosts.h"
#include "common/src/util/url.h"
#include "core/src/api/base_urls.h"
#include "core/src/api/deadline.h"
#include "core/src/api/dns_resolver.h"
#include "core/src/api/internal_address.h"
#include "core/src/api/request.h"
#include "core/src/config/forum_site.h"
#include "core/src/config/settings.h"
#include "core/src/runtime/runtime.h"
#include "core/src/storage/memory/caches.h"

namespace orvel::core::api {

// Filled during static initialization, so current_image_cdn_host has a value before any probe ran.
base::Slot<std::string> IMAGE_CDN_HOST(std::make_shared<const std::string>(default_image_cdn_host()));

namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::vector<CdnPath>> cached_paths() {
  // The cache holds a single entry under a default-constructed key.
  if (auto hit = storage::memory::cdn_path_cache().get({})) return *hit;
  return std::nullopt;
}

void cache_paths(const std::vector<CdnPath>& paths) { storage::memory::cdn_path_cache().insert({}, paths); }

// The IEEE 754 total order of 32-bit floats as a signed integer key.
std::int32_t total_order_key(float f) {
  // An arithmetic shift makes bits >> 31 all ones for a negative float, and after the unsigned
  // shift the xor flips every bit but the sign. Negative floats thus order by magnitude reversed:
  // -1.0f (0xBF800000) becomes 0xC07FFFFF, below -0.5f's 0xC0FFFFFF, while non-negative floats
  // keep their bits.
  auto bits = std::bit_cast<std::int32_t>(f);
  bits ^= static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
  return bits;
}

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > kCdnAddressLimit) return false;
  bool all_digits_last = true;
  std::size_t start = 0;
  while (start <= host.size()) {
    auto end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    const std::string_view label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    // Reset for every label, so after the loop the flag describes the last label only.
    all_digits_last = true;
    for (char c : label) {
      const bool digit = c >= '0' && c <= '9';
      if (!digit) all_digits_last = false;
      if (!digit && !(c >= 'a' && c <= 'z') && c != '-') return false;
    }
    start = end + 1;
  }
  return !all_digits_last;  // a last label of digits only is an address, not a name
}

// What a path of the image base may hold: the URL path characters that
// need no quoting, and percent escapes.
bool is_plain_path(std::string_view path) {
  constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@/%";
  for (char c : path) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kAllowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Held atomically as a millisecond count so that tests can change the limit while probes read it.
std::atomic<std::int64_t> g_probe_limit_ms{std::chrono::milliseconds(kCdnProbeLimit).count()};

Clock::duration cdn_probe_limit() { return std::chrono::milliseconds(g_probe_limit_ms.load()); }

// How early the request's own deadline may fire before the probe's wait.
constexpr std::chrono::milliseconds kCdnProbeSlack{250};

// The slot is replaced with a new shared string; a reader that already loaded the old one keeps
// it.
void store_host(std::string host) { IMAGE_CDN_HOST.store(std::make_shared<const std::string>(std::move(host))); }

}  // namespace

std::optional<std::string> unusable_cdn_address(std::string_view url) {
  if (url.size() > kCdnAddressLimit) return fmt::format("地址过长 ({} 字节)", url.size());
  for (char c : url) {
    if (c <= ' ' || c > '~') return std::string("地址含空白、控制或非 ASCII 字符");
  }
  if (url.find_first_of("?#") != std::string_view::npos) return std::string("地址含查询或片段");
  auto parsed = common::parse_url(url);
  if (!parsed || parsed->scheme != "https" || !parsed->host || parsed->host->empty()) {
    return std::string("地址不是带主机的 https 地址");
  }
  // The authority is the text between "://" and the first "/" after it.
  const std::string_view rest = url.substr(url.find("://") + 3);
  const auto path_at = rest.find('/');
  const std::string_view authority = rest.substr(0, path_at);
  if (authority.find('@') != std::string_view::npos) return std::string("地址含用户信息");
  if (path_at != std::string_view::npos && !is_plain_path(rest.substr(path_at))) {
    return std::string("地址的路径含不允许的字符");
  }
  const std::string& host = *parsed->host;
  // A bracketed host, or one that fails is_host_name, is treated as an address and must then be an
  // IP literal; the internal-host check comes first.
  const bool address = host.starts_with('[') || !is_host_name(host);
  if (is_internal_host(host)) return fmt::format("地址指向本机或内网 ({})", host);
  if (address && !is_ip_literal(host)) return std::string("地址的主机名无效");
  return std::nullopt;
}

std::string default_image_cdn_host() { return "https://" + std::string(common::kDefaultImageHost); }

std::string current_image_cdn_host() { return *IMAGE_CDN_HOST.load(); }

void set_cdn_probe_limit_for_testing(std::chrono::milliseconds limit) { g_probe_limit_ms.store(limit.count()); }

void clear_cdn_path_cache_for_testing() { storage::memory::cdn_path_cache().remove({}); }

std::expected<CdnReply, std::string> decode_cdn_reply(std::string_view body) {
  auto reply = models::api::parse_cdn_paths_response(body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // A bare message and an error object both become api_error with an empty list; a parse failure
  // passes its text on.
  if (auto* message = std::get_if<models::api::ApiMessage>(&*reply)) return CdnReply{{}, std::move(message->text)};
  if (auto* error = std::get_if<models::api::ApiError>(&*reply)) return CdnReply{{}, std::move(error->error)};
  return CdnReply{std::move(std::get<std::vector<CdnPath>>(*reply)), std::nullopt};
}

const CdnPath& best_cdn_path(const std::vector<CdnPath>& paths) {
  // Needs a non-empty list. Because of >=, the last of equal rates wins: rates 0.5, 0.9 and 0.9
  // choose the third.
  const CdnPath* best = &paths.front();
  for (const auto& p : paths) {
    if (total_order_key(p.rate) >= total_order_key(best->rate)) best = &p;
  }
  return *best;
}

asio::awaitable<base::Result<std::vector<CdnPath>>> fetch_cdn_paths() {
  if (auto hit = cached_paths()) co_return std::move(*hit);
  base::log_debug(kForumTarget, "正在获取图片 CDN 路径");
  HttpRequest request;
  request.url = effective_api_base() + "/getCDNPath";
  // The request's deadline equals the probe's limit, so it cannot outlast the probe.
  request.deadline = Clock::now() + cdn_probe_limit();
  std::string what = "调用 getCDNPath 接口失败";
  auto reply = co_await request_json<CdnReply>(std::move(what), std::move(request), decode_cdn_reply);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // A bare message or an error object is the forum's refusal.
  if (reply->api_error) co_return base::make_error("API error: " + cut_forum_text(*reply->api_error));
  // Any list the forum returns is cached, an empty one included; a refusal is not.
  cache_paths(reply->paths);
  co_return std::move(reply->paths);
}

asio::awaitable<void> resolve_image_cdn_host() {
  const auto config = GLOBAL_SETTINGS.load();
  // A configured address wins and no probe is sent.
  if (auto configured = normalize_base_url(config->image_cdn_url)) {
    store_host(*configured);
    base::log_info(kForumTarget, "使用用户配置的图片 CDN 主机（跳过探测）", {{"image_cdn", *configured}});
    co_return;
  }

  // The fetch runs as a task of its own, so the limit holds to the moment;
  // the request carries the same deadline and ends there too, often a hair
  // before the wait does: a time-out at the limit is the limit's.
  const auto limit_at = Clock::now() + cdn_probe_limit();
  auto fetch = fetch_cdn_paths();
  auto outcome = co_await await_with_deadline(current_runtime().executor(), std::move(fetch), limit_at);
  // An empty outcome means the wait reached the limit. A timeout error within kCdnProbeSlack of
  // the limit counts as the limit too: with the limit at L, a timeout at L minus 100 ms logs as
  // the limit, one at L minus 1 s as a failure.
  const bool limit_reached = !outcome || (!*outcome && (*outcome).error().is_timeout() &&
                                          Clock::now() + kCdnProbeSlack >= limit_at);
  if (limit_reached) {
    base::log_warn(kForumTarget, "获取图片 CDN 路径超时，回退默认图片 CDN");
    co_return;
  }
  if (!(*outcome)) {
    base::log_warn(kForumTarget, "获取图片 CDN 路径失败，回退默认", {{"error", (*outcome).error().report()}});
    co_return;
  }
  if ((*outcome)->empty()) {
    base::log_warn(kForumTarget, "getCDNPath 返回空列表，回退默认图片 CDN");
    co_return;
  }
  std::string url = without_trailing_slashes(best_cdn_path(*(*outcome)).url);
  if (url.empty()) {
    base::log_warn(kForumTarget, "getCDNPath 返回空 URL，回退默认图片 CDN");
    co_return;
  }
  // The forum's answer decides where every image request goes, and the
  // base is joined to each image path: it must be a plain https base on a
  // public host.
  if (auto why = unusable_cdn_address(url)) {
    base::log_warn(kForumTarget, "获取图片 CDN 路径失败，回退默认",
                   {{"error", fmt::format("getCDNPath 返回的地址不可用: {} ({})", *why, cut_forum_text(url))}});
    co_return;
  }
  store_host(url);
  base::log_debug(kForumTarget, "生效的图片 CDN 主机", {{"image_cdn", url}});
}

void spawn_image_cdn_probe() {
  // Detached: the caller does not wait, and the result shows only in IMAGE_CDN_HOST.
  asio::co_spawn(current_runtime().executor(), resolve_image_cdn_host(), asio::detached);
}

void set_image_cdn_host(std::string_view setting) {
  if (auto configured = normalize_base_url(setting)) {
    store_host(*configured);
    base::log_info(kForumTarget, "图片 CDN 主机已随配置更新（自定义）", {{"image_cdn", *configured}});
    return;
  }
  // The default is stored at once, so image requests have a host while the new probe runs.
  store_host(default_image_cdn_host());
  base::log_info(kForumTarget, "图片 CDN 配置已清空，回退默认并重新探测");
  spawn_image_cdn_probe();
}

}  // namespace orvel::core::api
