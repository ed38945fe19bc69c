#include "pymodule/src/two_stage.h"

#include <stdexcept>

#include "common/src/ast/html.h"

namespace orvel::pymodule {
namespace {

// Runs on the calling thread without the lock: native values only.
std::vector<common::RenderedText> parse_and_render_items(std::vector<BatchItem>& items, bool kaomoji_fix,
                                                         std::optional<std::uint64_t> limit) {
  std::vector<common::RenderedText> out;
  out.reserve(items.size());
  for (BatchItem& item : items) {
    std::optional<std::vector<std::string>> terms;
    if (!item.second.empty()) terms = std::move(item.second);
    {
      const common::ContentAst tree = common::parse_post_html(item.first, terms, kaomoji_fix);
      out.push_back(common::render_ast(tree, limit));
    }
    // The post is done with: give its memory back before the next one.
    item = BatchItem{};
  }
  return out;
}

}  // namespace

std::vector<common::RenderedText> render_html_items_without_gil(std::vector<BatchItem> items, bool kaomoji_fix,
                                                                std::optional<std::uint64_t> limit) {
  GilRelease unlocked;
  return parse_and_render_items(items, kaomoji_fix, limit);
}

common::RenderedText render_html_single(std::string html, std::optional<std::vector<std::string>> terms,
                                        bool kaomoji_fix, std::optional<std::uint64_t> limit) {
  std::vector<BatchItem> batch;
  batch.emplace_back(std::move(html), terms ? std::move(*terms) : std::vector<std::string>{});
  std::vector<common::RenderedText> rendered = render_html_items_without_gil(std::move(batch), kaomoji_fix, limit);
  // Stage 1 answers every item, so this cannot be empty.
  if (rendered.empty()) throw std::logic_error("批量解析至少返回一条");
  return std::move(rendered.front());
}

std::string parse_html_to_ast_json(std::string html, std::optional<std::vector<std::string>> terms,
                                   bool kaomoji_fix) {
  GilRelease unlocked;
  const common::ContentAst tree = common::parse_post_html(html, terms, kaomoji_fix);
  // Writing into memory cannot fail, so the empty-tree text that stands in
  // for an unwritable tree is never needed here.
  return common::write_content_ast_json(tree);
}

std::vector<std::string> parse_html_items_to_ast_json(std::vector<BatchItem> items, bool kaomoji_fix) {
  GilRelease unlocked;
  return common::parse_html_item_to_ast_json(items, kaomoji_fix);
}

}  // namespace orvel::pymodule
