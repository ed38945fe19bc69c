// The posting group and the user's posts:
//
//   PostThread, ReplyThread   the forum's posting form, one post at a time;
//                             a refusal is an answer, not a status; an
//                             accepted post is recorded in the background
//   GetLastPost               the forum's last post of the active identity,
//                             asked once
//   GetMyPosts                the user's post list, repaired as it is read
//   UpsertMyPost              records a post; answers the row as stored
//   UpdateMyPostIds           backfills a row's numbers; answers the row as
//                             stored, or not-found
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>

#include "core/src/handlers/context.h"
#include "core/src/handlers/handler.h"

namespace orvel::core::handlers {

inline constexpr std::string_view kPostLogTarget = "orvel_core::grpc::post";

// The page a new reply lands on for a thread with `reply_count` replies:
// 19 replies to a page, at least page 1.
std::uint32_t reply_page(std::int64_t reply_count);

asio::awaitable<rpc::Reply<v1::ActionResponse>> post_thread(HandlerContext context, v1::PostThreadRequest request);
asio::awaitable<rpc::Reply<v1::ActionResponse>> reply_thread(HandlerContext context, v1::ReplyThreadRequest request);
asio::awaitable<rpc::Reply<v1::LastPostResponse>> get_last_post(HandlerContext context, v1::EmptyRequest request);
asio::awaitable<rpc::Reply<v1::MyPostsResponse>> get_my_posts(HandlerContext context, v1::GetMyPostsRequest request);
asio::awaitable<rpc::Reply<v1::MyPost>> upsert_my_post(HandlerContext context, v1::UpsertMyPostRequest request);
asio::awaitable<rpc::Reply<v1::MyPost>> update_my_post_ids(HandlerContext context,
                                                           v1::UpdateMyPostIdsRequest request);

}  // namespace orvel::core::handlers
