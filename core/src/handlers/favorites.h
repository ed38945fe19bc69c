// The favourites and blocked-threads group: two local lists of threads
// with the same five methods each (set, status, check, list, clear). The
// forum never learns of either; every failure is the store's and answers
// through status_from_error under the method's context.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>

#include "core/src/handlers/context.h"
#include "core/src/handlers/handler.h"

namespace orvel::core::handlers {

// A page of a list: limit 20 when the request's is not above 0, page 1
// when the request's is not above 1; the offset in 64 bits, so no page
// number overflows it.
struct ListPage {
  std::int64_t limit = 20;
  std::int64_t offset = 0;
};
ListPage list_page(std::int32_t page, std::int32_t limit);

asio::awaitable<rpc::Reply<v1::FlagPairResponse>> set_favorite(HandlerContext context, v1::SetFavoriteRequest request);
asio::awaitable<rpc::Reply<v1::SuccessResponse>> get_favorite_status(HandlerContext context,
                                                                     v1::GetFavoriteStatusRequest request);
asio::awaitable<rpc::Reply<v1::CheckResponse>> check_favorites(HandlerContext context,
                                                               v1::CheckFavoritesRequest request);
asio::awaitable<rpc::Reply<v1::FavoritesResponse>> list_favorites(HandlerContext context,
                                                                  v1::ListFavoritesRequest request);
asio::awaitable<rpc::Reply<v1::ClearResponse>> clear_favorites(HandlerContext context, v1::EmptyRequest request);

asio::awaitable<rpc::Reply<v1::FlagPairResponse>> set_blocked_thread(HandlerContext context,
                                                                     v1::SetBlockedThreadRequest request);
asio::awaitable<rpc::Reply<v1::SuccessResponse>> get_blocked_thread_status(HandlerContext context,
                                                                           v1::GetBlockedThreadStatusRequest request);
asio::awaitable<rpc::Reply<v1::CheckResponse>> check_blocked_threads(HandlerContext context,
                                                                     v1::CheckBlockedThreadsRequest request);
asio::awaitable<rpc::Reply<v1::BlockedThreadsResponse>> list_blocked_threads(HandlerContext context,
                                                                             v1::ListBlockedThreadsRequest request);
asio::awaitable<rpc::Reply<v1::ClearResponse>> clear_blocked_threads(HandlerContext context,
                                                                     v1::EmptyRequest request);

}  // namespace orvel::core::handlers
