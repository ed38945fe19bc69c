// The tips group: the one list of tips archived from thread pages, for the
// whole forum (the requests' thread_id is not read).
//
//   ListTips   a page, most recently archived first, paged by the store; a
//              page past the end is empty; a failing count reads as none
//   DeleteTip  one tip; an unknown id succeeds
//   ClearTips  every tip; a failing count fails the clear
#pragma once

#include <asio/awaitable.hpp>

#include "core/src/handlers/context.h"
#include "core/src/handlers/handler.h"

namespace orvel::core::handlers {

asio::awaitable<rpc::Reply<v1::TipsResponse>> list_tips(HandlerContext context, v1::ListTipsRequest request);
asio::awaitable<rpc::Reply<v1::SuccessResponse>> delete_tip(HandlerContext context, v1::DeleteTipRequest request);
asio::awaitable<rpc::Reply<v1::ClearResponse>> clear_tips(HandlerContext context, v1::ClearTipsRequest request);

}  // namespace orvel::core::handlers
