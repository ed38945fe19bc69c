// The feed group: the forum's subscription lists, named by a UUID the front
// end sends with every call.
//
//   GetFeedList        FEED_CACHE -> forum; a fetched page is cached
//   AddFeed, DelFeed   sent once; on success every cached page of the
//                      UUID is dropped
#pragma once

#include <asio/awaitable.hpp>

#include "core/src/handlers/context.h"
#include "core/src/handlers/handler.h"

namespace orvel::core::handlers {

asio::awaitable<rpc::Reply<v1::FeedListResponse>> get_feed_list(HandlerContext context, v1::GetFeedListRequest request);
asio::awaitable<rpc::Reply<v1::MessageResponse>> add_feed(HandlerContext context, v1::AddFeedRequest request);
asio::awaitable<rpc::Reply<v1::MessageResponse>> del_feed(HandlerContext context, v1::DelFeedRequest request);

}  // namespace orvel::core::handlers
