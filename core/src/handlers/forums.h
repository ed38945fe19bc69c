// The forum group of methods: the catalogue lists and the thread lists.
//
//   GetForumList, GetTimelineList    memory cache -> stored copy -> forum,
//                                    a fetched list replaces the stored one
//   GetForumThreadList               30 s page cache -> forum; replay check
//                                    against the pages of the forum seen
//                                    before; archived in the background
//   GetTimelineThreadList            the same without the replay check
//
// Every failure answers through status_from_error under "API 请求出错".
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "core/src/handlers/context.h"
#include "core/src/handlers/handler.h"
#include "core/src/storage/memory/caches.h"

namespace orvel::core::handlers {

inline constexpr std::string_view kThreadLogTarget = "orvel_core::grpc::thread";

asio::awaitable<rpc::Reply<v1::ForumListResponse>> get_forum_list(HandlerContext context,
                                                                  v1::GetForumListRequest request);
asio::awaitable<rpc::Reply<v1::TimelineListResponse>> get_timeline_list(HandlerContext context,
                                                                        v1::GetTimelineListRequest request);
asio::awaitable<rpc::Reply<v1::ThreadListResponse>> get_forum_thread_list(HandlerContext context,
                                                                          v1::GetForumThreadListRequest request);
asio::awaitable<rpc::Reply<v1::ThreadListResponse>> get_timeline_thread_list(
    HandlerContext context, v1::GetTimelineThreadListRequest request);

// The page that a page of a forum repeats, judged by the forum's page state:
// the smallest of, for every other recorded page holding exactly the same
// thread numbers in the same order, that page when it lies below `page`,
// else `page` itself. Nothing when no other page matches.
std::optional<std::int32_t> replayed_page(const storage::memory::ForumPageState& state, std::int32_t page,
                                          const std::vector<std::int32_t>& thread_ids);

// Logs the replay warning and gives the notice for a repetition that starts
// after `replay_source` (the notice names replay_source + 1); `guest` picks
// the text that asks for a cookie.
std::string log_page_replay(std::int32_t replay_source, bool guest);

}  // namespace orvel::core::handlers
