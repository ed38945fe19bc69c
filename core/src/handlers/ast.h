// The AST group: post HTML turned into the AST JSON the front end renders,
// the same trees the Python module builds. A batch is one job on the
// blocking pool, never parsed on an asynchronous worker.
#pragma once

#include <asio/awaitable.hpp>

#include "core/src/handlers/context.h"
#include "core/src/handlers/handler.h"

namespace orvel::core::handlers {

asio::awaitable<rpc::Reply<v1::ParseHtmlToAstBatchResponse>> parse_html_to_ast_batch(
    HandlerContext context, v1::ParseHtmlToAstBatchRequest request);

}  // namespace orvel::core::handlers
