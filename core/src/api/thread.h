// Thread pages and quoted posts.
//
//   {api}/thread?id={thread}&page={page}  all replies        THREAD_PAGE_CACHE
//   {api}/po?id={thread}&page={page}      the author's posts THREAD_PAGE_CACHE
//   {api}/ref?id={post}                   one quoted post    REFERENCE_CACHE
//
// Callers that miss THREAD_PAGE_CACHE for the same page at the same time
// share one fetch (THREAD_PAGE_INFLIGHT, see shared_fetch.h). Quoted posts
// are not shared: each miss sends its own request. Failures are never
// cached.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "core/src/api/shared_fetch.h"
#include "core/src/models/api/models.h"
#include "core/src/storage/memory/caches.h"

namespace orvel::core::api {

inline constexpr std::string_view kThreadTarget = "orvel_core::api::thread";

using storage::memory::ThreadPageKey;
using ThreadPageInflight =
    InflightFetches<ThreadPageKey, models::api::ThreadPage, storage::memory::ThreadPageKeyHash>;

// The page fetches running now, by page.
ThreadPageInflight& thread_page_inflight();

// The page from THREAD_PAGE_CACHE, else through the page's shared fetch.
// Errors: the request core's (beginning with the page's label
// "获取串详情失败 (id=…, page=…)" or "获取串详情失败 (只看Po, id=…, page=…)"),
// or "API error: " and the forum's refusal, as reduce_shared_error gives
// them.
asio::awaitable<base::Result<models::api::ThreadPage>> fetch_thread_page_cached(std::int32_t thread_id,
                                                                               std::int32_t page, bool po_only);

// One network fetch of one page; fills THREAD_PAGE_CACHE on success. Runs
// only as a shared fetch of fetch_thread_page_cached.
asio::awaitable<base::Result<std::shared_ptr<const models::api::ThreadPage>>> fetch_thread(ThreadPageKey key);

// The quoted post from REFERENCE_CACHE, else from the forum (label
// "获取引用失败 (id=…)"), cached on success.
asio::awaitable<base::Result<models::api::Reference>> fetch_reference(std::int32_t thread_id);

}  // namespace orvel::core::api
