/*
 * Serves the feed methods by handing the UUID and the page or thread straight to the api layer and
 * turning its answer into a response; the context is not used. A list read goes through
 * feed_page_cached, which is told of force_refresh. An add or delete that the forum accepts drops
 * the UUID's cached feed pages, so the next read fetches anew. Each failure becomes a status under
 * the method's own text.
 */
#include "core/src/handlers/feeds.h"

#include <string>
#include <utility>

#include "core/src/api/user.h"
#include "core/src/handlers/converters.h"
#include "core/src/handlers/errors.h"

namespace orvel::core::handlers {

namespace {

v1::MessageResponse message_response(std::string text) {
  v1::MessageResponse out;
  out.set_message(std::move(text));
  return out;
}

}  // namespace

asio::awaitable<rpc::Reply<v1::FeedListResponse>> get_feed_list(HandlerContext, v1::GetFeedListRequest request) {
  auto read = api::feed_page_cached(request.uuid(), request.page(), request.force_refresh());
  auto threads = co_await std::move(read);
  if (!threads) co_return std::unexpected(status_from_error(threads.error(), "获取订阅列表失败"));
  v1::FeedListResponse out;
  for (auto& item : feed_threads_to_items(*threads)) *out.add_threads() = std::move(item);
  co_return out;
}

asio::awaitable<rpc::Reply<v1::MessageResponse>> add_feed(HandlerContext, v1::AddFeedRequest request) {
  auto sent = api::add_feed(request.uuid(), request.tid());
  auto text = co_await std::move(sent);
  if (!text) co_return std::unexpected(status_from_error(text.error(), "添加订阅失败"));
  // This runs only after success, so a failed add leaves the cached pages as they were.
  api::forget_feed_pages(request.uuid());
  co_return message_response(std::move(*text));
}

asio::awaitable<rpc::Reply<v1::MessageResponse>> del_feed(HandlerContext, v1::DelFeedRequest request) {
  auto sent = api::del_feed(request.uuid(), request.tid());
  auto text = co_await std::move(sent);
  if (!text) co_return std::unexpected(status_from_error(text.error(), "取消订阅失败"));
  api::forget_feed_pages(request.uuid());
  co_return message_response(std::move(*text));
}

}  // namespace orvel::core::handlers
