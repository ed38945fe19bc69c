/*
 * Turns a batch of HTML items into AST JSON strings. Each item's HTML and highlight terms are
 * moved out of the request into plain items, the whole batch is parsed in one job on the blocking
 * pool, and the strings are moved into the response in the order the parser returns them.
 */
#include "core/src/handlers/ast.h"

#include <string>
#include <utility>
#include <vector>

#include "common/src/ast/html.h"
#include "core/src/runtime/run_blocking.h"

namespace orvel::core::handlers {

asio::awaitable<rpc::Reply<v1::ParseHtmlToAstBatchResponse>> parse_html_to_ast_batch(
    HandlerContext, v1::ParseHtmlToAstBatchRequest request) {
  std::vector<common::HtmlItem> items;
  items.reserve(static_cast<std::size_t>(request.items_size()));
  // The request is owned by this call and not read again, so its strings are moved rather than
  // copied.
  for (auto& item : *request.mutable_items()) {
    items.emplace_back(std::move(*item.mutable_html()),
                       std::vector<std::string>(std::make_move_iterator(item.mutable_highlight_terms()->begin()),
                                                std::make_move_iterator(item.mutable_highlight_terms()->end())));
  }
  // Each item's own terms, none for an empty list; the kaomoji fix always on.
  auto parse = [items = std::move(items)] { return common::parse_html_item_to_ast_json(items, /*kaomoji_fix=*/true); };
  // The lambda owns the items, so they stay alive for the blocking job even after this coroutine
  // suspends.
  std::vector<std::string> asts = co_await run_blocking(std::move(parse));
  v1::ParseHtmlToAstBatchResponse out;
  out.mutable_asts()->Reserve(static_cast<int>(asts.size()));
  for (auto& text : asts) out.add_asts(std::move(text));
  co_return out;
}

}  // namespace orvel::core::handlers
