// The history group: where the user last was in each archived thread.
//
//   TouchThreadView   records a position in an archived thread; a thread
//                     that is only in the page cache is archived first;
//                     any other thread is left alone (success)
//   GetThreadHistory  one thread's position
//   ListHistory       the 2000 most recently viewed threads, paged in
//                     memory; a page past the end answers the last page
//   ClearHistory      forgets every position
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>

#include "core/src/handlers/context.h"
#include "core/src/handlers/handler.h"

namespace orvel::core::handlers {

asio::awaitable<rpc::Reply<v1::SuccessResponse>> touch_thread_view(HandlerContext context,
                                                                   v1::TouchThreadViewRequest request);
asio::awaitable<rpc::Reply<v1::ThreadHistoryResponse>> get_thread_history(HandlerContext context,
                                                                          v1::GetThreadHistoryRequest request);
asio::awaitable<rpc::Reply<v1::HistoryResponse>> list_history(HandlerContext context, v1::ListHistoryRequest request);
asio::awaitable<rpc::Reply<v1::ClearResponse>> clear_history(HandlerContext context, v1::EmptyRequest request);

// The rows of one history page: page (0 and 1 the first, beyond the last
// the last) of `size` rows (0: 20) over `total` rows; [first, end).
struct HistoryWindow {
  std::int64_t size = 20;
  std::int64_t first = 0;
  std::int64_t end = 0;
};
HistoryWindow history_window(std::uint32_t page, std::uint32_t size, std::int64_t total);

}  // namespace orvel::core::handlers
