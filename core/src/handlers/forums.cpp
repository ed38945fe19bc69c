/*
 * Serves the catalogue and thread-list methods. The two catalogue lists come from the memory
 * cache, then the local store's copy, then the forum; a fetched list is written back on the
 * blocking pool, and a failed write is only logged. Thread-list pages come from a page cache keyed
 * by id and page and are filled from the forum on a miss. For forum pages, the fetched thread
 * numbers are recorded in the forum's page state, and replayed_page checks the page against the
 * pages seen before.
 */
#include "core/src/handlers/forums.h"

#include <fmt/format.h>

#include <memory>
#include <utility>
#include <vector>

#include "base/log.h"
#include "core/src/api/forum.h"
#include "core/src/api/request.h"
#include "core/src/api/api_reply.h"
#include "core/src/handlers/converters.h"
#include "core/src/handlers/errors.h"
#include "core/src/handlers/tasks.h"
#include "core/src/runtime/run_blocking.h"
#include "core/src/storage/db/forum_list.h"

namespace orvel::core::handlers {

namespace {

namespace memory = storage::memory;
namespace wire = models::api;
namespace db = storage::db;

using memory::SingleKey;

// The thread numbers are kept in list order, because replayed_page compares these vectors whole.
std::vector<std::int32_t> thread_ids_of(const std::vector<wire::Thread>& threads) {
  std::vector<std::int32_t> ids;
  ids.reserve(threads.size());
  for (const auto& t : threads) ids.push_back(t.id);
  return ids;
}

v1::ThreadListResponse thread_list_response(const std::vector<wire::Thread>& threads) {
  v1::ThreadListResponse out;
  out.mutable_threads()->Reserve(static_cast<int>(threads.size()));
  for (const auto& t : threads) *out.add_threads() = thread_item_of(t);
  return out;
}

}  // namespace

// The page itself is skipped because get_forum_thread_list records a freshly fetched page before
// asking. For example, if pages 3 and 4 were recorded with the same numbers, asking for page 4
// gives 3; asking for page 2 when a matching page 5 is recorded gives 2.
std::optional<std::int32_t> replayed_page(const memory::ForumPageState& state, std::int32_t page,
                                          const std::vector<std::int32_t>& thread_ids) {
  std::optional<std::int32_t> found;
  for (const auto& [seen_page, seen_ids] : state) {
    if (seen_page == page || seen_ids != thread_ids) continue;
    const std::int32_t candidate = seen_page < page ? seen_page : page;
    if (!found || candidate < *found) found = candidate;
  }
  return found;
}

std::string log_page_replay(std::int32_t replay_source, bool guest) {
  // 64 bits: the page after INT32_MAX is named as it is.
  const std::int64_t next = std::int64_t{replay_source} + 1;
  // The warning and the returned notice are produced together, so a notice is never given without
  // the log entry.
  base::log_warn(kThreadLogTarget,
                 fmt::format("检测到重放：第 {} 页起内容与之前的页完全相同（疑似到达该版块可浏览的页数上限）。", next),
                 {{"replay_source", static_cast<std::int64_t>(replay_source)}});
  if (guest) return fmt::format("检测到第 {} 页起内容重复，可能是游客模式，需应用有效饼干。", next);
  return fmt::format("检测到第 {} 页起内容重复，已到达有意义的最大页数。", next);
}

asio::awaitable<rpc::Reply<v1::ForumListResponse>> get_forum_list(HandlerContext context,
                                                                  v1::GetForumListRequest request) {
  auto& cache = memory::forum_list_cache();
  // A forced refresh goes to the forum; the cached list stays until the
  // forum has given a new one, so a failed refresh loses nothing.
  if (!request.force_refresh()) {
    if (auto hit = cache.get(SingleKey{})) co_return forum_list_response(*hit);
    auto load = [store = context.store] { return db::load_forum_list(*store); };
    auto stored = co_await run_blocking(std::move(load));
    // An unreadable copy counts as none: the forum is asked.
    if (stored && !stored->empty()) {
      // An empty stored list is passed over like an unreadable one. A usable copy goes into the
      // memory cache, so the next call is a hit.
      cache.insert(SingleKey{}, std::make_shared<const std::vector<wire::ForumGroup>>(*stored));
      co_return forum_list_response(*stored);
    }
  }
  // The fetch caches what the forum gave.
  auto fetched = co_await api::fetch_forum_list(/*force=*/true);
  if (!fetched) co_return std::unexpected(status_from_error(fetched.error(), kApiContext));
  // fetched is captured by reference, which holds because the coroutine waits on run_blocking
  // while fetched is still in scope.
  auto save = [store = context.store, &fetched] { return db::save_forum_list(*store, *fetched); };
  auto saved = co_await run_blocking(std::move(save));
  if (!saved) base::log_warn(kThreadLogTarget, "版块列表归档写入 SQLite 失败", {{"error", saved.error().report()}});
  co_return forum_list_response(*fetched);
}

asio::awaitable<rpc::Reply<v1::TimelineListResponse>> get_timeline_list(HandlerContext context,
                                                                        v1::GetTimelineListRequest request) {
  auto& cache = memory::timeline_list_cache();
  // Unlike the forum list, a forced refresh drops the memory copy first. If the fetch then fails,
  // no list stays in memory, though the stored copy remains for the next unforced call.
  if (request.force_refresh()) {
    cache.remove(SingleKey{});
  } else {
    if (auto hit = cache.get(SingleKey{})) co_return timeline_list_response(*hit);
    auto load = [store = context.store] { return db::load_timelines(*store); };
    auto stored = co_await run_blocking(std::move(load));
    if (stored && !stored->empty()) {
      cache.insert(SingleKey{}, std::make_shared<const std::vector<wire::Timeline>>(*stored));
      co_return timeline_list_response(*stored);
    }
  }
  api::PreparedRequest prepared = api::fetch_timeline_list();
  auto reply = co_await api::request_json<wire::ApiResponse<std::vector<wire::Timeline>>>(
      std::move(prepared.what), std::move(prepared.request), wire::parse_timelines_response);
  // take_payload unwraps the forum's envelope into the list or an error; a transport error is
  // carried over as the error.
  base::Result<std::vector<wire::Timeline>> fetched =
      reply ? api::take_payload(std::move(*reply)) : std::unexpected(std::move(reply.error()));
  if (!fetched) co_return std::unexpected(status_from_error(fetched.error(), kApiContext));
  // The memory cache is filled before the store write, so a failed write still leaves the list
  // cached.
  cache.insert(SingleKey{}, std::make_shared<const std::vector<wire::Timeline>>(*fetched));
  auto save = [store = context.store, &fetched] { return db::save_timelines(*store, *fetched); };
  auto saved = co_await run_blocking(std::move(save));
  if (!saved) base::log_warn(kThreadLogTarget, "时间线列表写入 SQLite 失败", {{"error", saved.error().report()}});
  co_return timeline_list_response(*fetched);
}

asio::awaitable<rpc::Reply<v1::ThreadListResponse>> get_forum_thread_list(HandlerContext context,
                                                                          v1::GetForumThreadListRequest request) {
  const std::int32_t forum_id = request.forum_id();
  const std::int32_t page = request.page();
  if (request.force_refresh()) {
    // This drops the page before the lookup below, so the lookup misses and the page is fetched
    // again.
    memory::MemoryStore::invalidate(memory::MemoryStore::kForumThreads, 0, forum_id, 0, page, "");
  }
  std::shared_ptr<const std::vector<wire::Thread>> threads = memory::forum_threads_cache().get({forum_id, page});
  if (!threads) {
    auto fetched = co_await api::fetch_forum_threads(forum_id, page);
    if (!fetched) co_return std::unexpected(status_from_error(fetched.error(), kApiContext));
    threads = std::make_shared<const std::vector<wire::Thread>>(std::move(*fetched));
    memory::forum_threads_cache().insert({forum_id, page}, threads);
    // Only a fetched page is recorded. A cache hit relies on the record made when that page was
    // fetched.
    memory::record_forum_page(forum_id, page, thread_ids_of(*threads));
  }

  v1::ThreadListResponse response = thread_list_response(*threads);
  std::optional<std::int32_t> replay;
  if (auto state = memory::forum_page_state_cache().get(forum_id)) {
    replay = replayed_page(*state, page, thread_ids_of(*threads));
  }
  if (replay) {
    // guest is false here, so the notice speaks of the last meaningful page rather than a cookie.
    // For example, a replay of 3 gives max_page 3 and a notice naming page 4.
    response.set_notice(log_page_replay(*replay, /*guest=*/false));
    response.set_max_page(*replay);
    // Returning here skips start_list_sync, so a repeated page is not archived.
    co_return response;
  }
  start_list_sync(context, threads);
  co_return response;
}

asio::awaitable<rpc::Reply<v1::ThreadListResponse>> get_timeline_thread_list(
    HandlerContext context, v1::GetTimelineThreadListRequest request) {
  const std::int32_t timeline_id = request.timeline_id();
  const std::int32_t page = request.page();
  if (request.force_refresh()) {
    memory::MemoryStore::invalidate(memory::MemoryStore::kTimelineThreads, 0, 0, timeline_id, page, "");
  }
  std::shared_ptr<const std::vector<wire::Thread>> threads = memory::timeline_threads_cache().get({timeline_id, page});
  if (!threads) {
    auto fetched = co_await api::fetch_timeline_threads(timeline_id, page);
    if (!fetched) co_return std::unexpected(status_from_error(fetched.error(), kApiContext));
    threads = std::make_shared<const std::vector<wire::Thread>>(std::move(*fetched));
    memory::timeline_threads_cache().insert({timeline_id, page}, threads);
  }
  // There is no page state or replay check here; every timeline page, cached or fetched, goes to
  // start_list_sync.
  start_list_sync(context, threads);
  co_return thread_list_response(*threads);
}

}  // namespace orvel::core::handlers
