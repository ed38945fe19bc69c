/*
 * Builds the forum's list-level requests from effective_api_base() at each call and, for the forum
 * list and thread list pages, sends them with request_json and unwraps the reply with
 * take_payload. Only the forum list touches the in-memory cache: it is read unless forced, and
 * written after every successful fetch. The timeline list and the notice are only built and logged
 * here and come back as PreparedRequest values for the caller to send. The notice mirror base is
 * shared state behind a mutex, so tests can point it elsewhere from any thread.
 */
#include "core/src/api/forum.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "base/log.h"
#include "common/src/util/forum_hosts.h"
#include "core/src/api/api_reply.h"
#include "core/src/api/base_urls.h"
#include "core/src/api/image_cdn.h"
#include "core/src/api/request.h"
#include "core/src/storage/memory/caches.h"

namespace orvel::core::api {

namespace wire = ::orvel::core::models::api;
namespace memory = ::orvel::core::storage::memory;

namespace {

// Guards notice_base_override; both notice_mirror_base and the test setter lock it.
std::mutex notice_base_mutex;
// Empty until set_notice_mirror_base_for_testing stores a base; from then on it replaces the
// default host.
std::optional<std::string> notice_base_override;

HttpRequest get_request(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

// "{base}{path}?id={id}&page={page}", after any query the base has.
std::string list_page_url(std::string_view path, std::int32_t id, std::int32_t page) {
  std::string url = effective_api_base();
  url += path;
  url += url.find('?') == std::string::npos ? '?' : '&';
  // fmt prints a negative int32 with its sign, so id -1 goes out as "id=-1".
  url += fmt::format("id={}&page={}", id, page);
  return url;
}

// One page of a thread list: {api}{path}?id={id}&page={page}.
asio::awaitable<base::Result<std::vector<wire::Thread>>> fetch_thread_list(std::string_view what_view,
                                                                          std::string_view path, std::int32_t id,
                                                                          std::int32_t page) {
  std::string what(what_view);
  HttpRequest request = get_request(list_page_url(path, id, page));
  auto reply = co_await request_json<wire::ApiResponse<std::vector<wire::Thread>>>(
      std::move(what), std::move(request), wire::parse_thread_list_response);
  // A transport, status or parse failure is passed on unchanged; take_payload then yields either
  // the list or the error the reply carries.
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return take_payload(std::move(*reply));
}

}  // namespace

std::string notice_mirror_base() {
  std::lock_guard lock(notice_base_mutex);
  if (notice_base_override) return *notice_base_override;
  return "https://" + std::string(common::kNoticeMirrorHost);
}

void set_notice_mirror_base_for_testing(std::string base) {
  std::lock_guard lock(notice_base_mutex);
  notice_base_override = std::move(base);
}

asio::awaitable<base::Result<std::vector<wire::ForumGroup>>> fetch_forum_list(bool force) {
  if (!force) {
    // A hit returns a copy of the cached list. With `force` the lookup is skipped, but the fresh
    // list still replaces the cached one.
    if (auto hit = memory::forum_list_cache().get(memory::SingleKey{})) co_return *hit;
  }
  base::log_debug(kForumTarget, "正在获取版块列表");
  std::string what(kForumListWhat);
  HttpRequest request = get_request(effective_api_base() + "/getForumList");
  auto reply = co_await request_json<wire::ApiResponse<std::vector<wire::ForumGroup>>>(
      std::move(what), std::move(request), wire::parse_forum_groups_response);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto payload = take_payload(std::move(*reply));
  // Failures are not cached, so the next call asks the forum again.
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  // Stored as a shared const vector so the cache holds one immutable list; the caller gets its own
  // copy.
  auto groups = std::make_shared<const std::vector<wire::ForumGroup>>(std::move(*payload));
  memory::forum_list_cache().insert(memory::SingleKey{}, groups);
  co_return *groups;
}

PreparedRequest fetch_timeline_list() {
  base::log_debug(kForumTarget, "正在获取时间线列表");
  // Nothing is sent here: the log line marks when the request was built, not when it went out.
  return {std::string(kTimelineListWhat), get_request(effective_api_base() + "/getTimelineList")};
}

PreparedRequest fetch_tolva_notice() {
  base::log_debug(kForumTarget, "正在获取匿名版公告");
  return {std::string(kNoticeWhat), get_request(notice_mirror_base() + "/tolva-notice.json")};
}

asio::awaitable<base::Result<std::vector<wire::Thread>>> fetch_forum_threads(std::int32_t forum_id,
                                                                            std::int32_t page) {
  base::log_debug(kForumTarget, fmt::format("[API] 正在获取版块串列表 forum_id={} page={}", forum_id, page));
  // Reuses the shared page fetch, so forums and timelines differ only in their label and path.
  co_return co_await fetch_thread_list(kForumThreadsWhat, "/showf", forum_id, page);
}

asio::awaitable<base::Result<std::vector<wire::Thread>>> fetch_timeline_threads(std::int32_t timeline_id,
                                                                               std::int32_t page) {
  base::log_debug(kForumTarget, fmt::format("[API] 正在获取时间线串列表 timeline_id={} page={}", timeline_id, page));
  co_return co_await fetch_thread_list(kTimelineThreadsWhat, "/timeline", timeline_id, page);
}

}  // namespace orvel::core::api
