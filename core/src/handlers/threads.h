// The thread group of methods: reading posts.
//
//   GetThreadDetail        archive (fresh, at most 1800 s old, page
//                          complete) -> forum; a fetched page is checked
//                          for a repeated page, then archived in the
//                          background with its tips
//   GetThreadDetailPoOnly  thread-page cache -> forum; no archive
//   GetReference           reference cache -> forum; no archive
//
// Every failure answers through status_from_error under "API 请求出错";
// the archive is never a fallback for a failed fetch.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>

#include "core/src/handlers/context.h"
#include "core/src/handlers/handler.h"
#include "core/src/models/db/models.h"

namespace orvel::core::handlers {

inline constexpr std::chrono::seconds kArchiveFreshness{1800};
inline constexpr std::int64_t kRepliesPerPage = 19;

asio::awaitable<rpc::Reply<v1::ThreadDetailResponse>> get_thread_detail(HandlerContext context,
                                                                        v1::GetThreadDetailRequest request);
asio::awaitable<rpc::Reply<v1::ThreadDetailResponse>> get_thread_detail_po_only(
    HandlerContext context, v1::GetThreadDetailPoOnlyRequest request);
asio::awaitable<rpc::Reply<v1::ReferenceResponse>> get_reference(HandlerContext context,
                                                                 v1::GetReferenceRequest request);

// How many replies the archive must hold for `page` of a thread with
// `reply_count` replies to answer it: 19 on a page before the last, the
// rest on the last page (19 when it is full, 0 without replies). Pages
// below 1 count as pages before the last.
std::int64_t expected_archived_replies(std::uint32_t reply_count, std::int32_t page);

// Whether an archived head row may answer: fresh, and cached no more than
// kArchiveFreshness before `now` (a time in the future counts as recent).
bool archive_is_recent(const models::db::Thread& row, std::chrono::system_clock::time_point now);

}  // namespace orvel::core::handlers
