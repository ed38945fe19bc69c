// The search group: the post index as the front end uses it.
//
//   Search                one page of hits over the archived posts and the
//                         user's own posts, joined with their stored rows
//   RebuildSearchIndex    starts a full rebuild in the background and
//                         answers at once; false when one is running
//   GetSearchIndexStatus  whether an index is open, whether a rebuild runs,
//                         how the last one ended, how many posts it holds
//
// A search of the user's own posts still answers when the index cannot: it
// then matches the stored rows as plain text. Every other scope answers a
// failed search with a status. While a rebuild runs every scope answers no
// hits and `rebuilding`.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"
#include "core/src/handlers/context.h"
#include "core/src/handlers/handler.h"
#include "core/src/storage/search/search_execute.h"
#include "core/src/storage/search/search_params.h"

namespace orvel::core::handlers {

inline constexpr std::string_view kSearchTarget = "orvel_core::grpc::search";
// The context of a failed search of any scope but the user's own posts.
inline constexpr std::string_view kSearchFailedContext = "搜索执行失败";
// The context of a failed read of the own posts in the fallback.
inline constexpr std::string_view kMyPostsReadFailedContext = "读取本地发言表失败";

asio::awaitable<rpc::Reply<v1::SearchResponse>> search(HandlerContext context, v1::SearchRequest request);
asio::awaitable<rpc::Reply<v1::SuccessResponse>> rebuild_search_index(HandlerContext context,
                                                                      v1::EmptyRequest request);
asio::awaitable<rpc::Reply<v1::SearchIndexStatusResponse>> get_search_index_status(HandlerContext context,
                                                                                  v1::EmptyRequest request);

// The work behind Search, over the request as search_params_from_wire
// made it: the search run, its hits joined with the store. A query past
// the bounds of query_bounds.h is refused with status 3 and the bound's
// text; a search stopped because nobody waits for it any more answers
// "搜索执行失败｜搜索已中止" (no fallback for the own posts).
asio::awaitable<rpc::Reply<v1::SearchResponse>> search_posts(std::shared_ptr<storage::db::LocalStore> store,
                                                             storage::search::SearchParams params);

// ---- the steps of search_posts; blocking (the store is read) ----

// Hits of threads and replies with their rows. A hit whose row is gone (a
// ghost: the index still holds a deleted post) stays without a post and is
// counted in a warning; hits of other kinds are passed on without a post.
// A failed batch read is logged and its rows count as gone.
v1::SearchResponse forum_search_response(storage::db::LocalStore& store, storage::search::SearchOutcome outcome);

// Hits of the user's own posts (indexed under minus their local_id) with
// their rows, and a reply's page from the archived reply.
v1::SearchResponse my_post_search_response(storage::db::LocalStore& store, storage::search::SearchOutcome outcome);

// The own posts matched as plain text when the index cannot answer: the
// chosen fields decide which tests apply (numbers for ThreadId, the hash
// for Cookie, the content for the three text fields; all without fields),
// newest first unless the sort is TimeAsc, ranks offset + 1 to offset +
// limit; the one highlight term is the lower-cased query. Fails only when
// the own posts cannot be read.
base::Result<v1::SearchResponse> my_posts_fallback_response(storage::db::LocalStore& store,
                                                            const storage::search::SearchParams& params);

}  // namespace orvel::core::handlers
