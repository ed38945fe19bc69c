/*
 * Fetches thread pages and quoted posts through the request core and caches successes in memory.
 * fetch_thread_page_cached tries the page cache first, then joins or starts a shared fetch in
 * thread_page_inflight whose task is fetch_thread. fetch_reference checks its own cache and
 * otherwise sends its own request.
 */
#include "core/src/api/thread.h"

#include <fmt/format.h>

#include "base/log.h"
#include "core/src/api/api_reply.h"
#include "core/src/api/base_urls.h"
#include "core/src/api/request.h"
#include "core/src/runtime/runtime.h"

namespace orvel::core::api {

namespace memory = ::orvel::core::storage::memory;

ThreadPageInflight& thread_page_inflight() {
  // A function-local static, built on first use and kept until exit, which meets InflightFetches'
  // rule that the table outlive its fetches.
  static ThreadPageInflight table;
  return table;
}

asio::awaitable<base::Result<std::shared_ptr<const wire::ThreadPage>>> fetch_thread(ThreadPageKey key) {
  base::log_debug(kThreadTarget, "正在获取串详情",
                  {{"thread_id", key.thread_id}, {"page", key.page}, {"po_only", key.po_only}});
  HttpRequest request;
  // For thread 123, page 2 with po_only, the path is /po?id=123&page=2 on the effective API base.
  request.url = fmt::format("{}{}?id={}&page={}", effective_api_base(), key.po_only ? "/po" : "/thread",
                            key.thread_id, key.page);
  std::string what = key.po_only ? fmt::format("获取串详情失败 (只看Po, id={}, page={})", key.thread_id, key.page)
                                 : fmt::format("获取串详情失败 (id={}, page={})", key.thread_id, key.page);
  auto reply = co_await request_json<wire::ApiResponse<wire::ThreadPage>>(std::move(what), std::move(request),
                                                                          wire::parse_thread_page_response);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // An error from take_payload is passed on unchanged, and nothing is cached.
  auto page = take_payload(std::move(*reply));
  if (!page) co_return std::unexpected(std::move(page.error()));
  auto shared = std::make_shared<const wire::ThreadPage>(std::move(*page));
  // Cached before the waiters wake, so that a miss after them finds it.
  memory::thread_page_cache().insert(key, shared);
  co_return shared;
}

asio::awaitable<base::Result<wire::ThreadPage>> fetch_thread_page_cached(std::int32_t thread_id, std::int32_t page,
                                                                        bool po_only) {
  const ThreadPageKey key{thread_id, page, po_only};
  if (auto hit = memory::thread_page_cache().get(key)) co_return *hit;
  // recheck captures key by reference because run calls it only under the shard lock, inside this
  // call. start captures by value because the shared fetch copies it into its own task, which can
  // outlive this frame.
  auto recheck = [&key] { return memory::thread_page_cache().get(key); };
  auto start = [key] { return fetch_thread(key); };
  const asio::any_io_executor executor = current_runtime().executor();
  auto shared = co_await thread_page_inflight().run(executor, key, recheck, start);
  if (!shared) co_return std::unexpected(std::move(shared.error()));
  // Each caller gets its own copy of the shared page.
  co_return **shared;
}

asio::awaitable<base::Result<wire::Reference>> fetch_reference(std::int32_t thread_id) {
  // A hit is returned without logging or sending anything.
  if (auto hit = memory::reference_cache().get(thread_id)) co_return *hit;
  base::log_debug(kThreadTarget, "正在获取引用", {{"thread_id", thread_id}});
  HttpRequest request;
  request.url = fmt::format("{}/ref?id={}", effective_api_base(), thread_id);
  std::string what = fmt::format("获取引用失败 (id={})", thread_id);
  auto reply = co_await request_json<wire::ApiResponse<wire::Reference>>(std::move(what), std::move(request),
                                                                         wire::parse_reference_response);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto reference = take_payload(std::move(*reply));
  if (!reference) co_return std::unexpected(std::move(reference.error()));
  // Only a successful payload is cached, keyed by the id passed in.
  memory::reference_cache().insert(thread_id, *reference);
  co_return std::move(*reference);
}

}  // namespace orvel::core::api
