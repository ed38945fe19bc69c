// The forum notice (with the tips, the "tips and notices" group; tips.cpp
// holds the tips):
//
//   GetTolvaNotice     fetched from the notice mirror, archived, and shown
//                      unless the user silenced it and it is not new
//   SetNoticeDismiss   the user's "do not pop up again" of a stored notice
#pragma once

#include <asio/awaitable.hpp>

#include "core/src/handlers/context.h"
#include "core/src/handlers/handler.h"

namespace orvel::core::handlers {

asio::awaitable<rpc::Reply<v1::NoticeResponse>> get_tolva_notice(HandlerContext context, v1::EmptyRequest request);
asio::awaitable<rpc::Reply<v1::NoticeDismissResponse>> set_notice_dismiss(HandlerContext context,
                                                                          v1::SetNoticeDismissRequest request);

}  // namespace orvel::core::handlers
