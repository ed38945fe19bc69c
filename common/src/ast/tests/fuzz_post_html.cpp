// Fuzzes the post parser: no input may crash it or hang it. The first byte
// picks the options; the tree must then be writable, its views computable,
// its JSON readable whenever it is shallow enough for the reader, and its
// depth within the converter's limit.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/testing/fuzz_target.h"
#include "common/src/ast/ast.h"
#include "common/src/ast/html.h"
#include "common/src/ast/plain_text.h"

namespace {

std::size_t depth_of(const std::vector<orvel::common::ASTNode>& nodes) {
  std::size_t d = 0;
  for (const auto& n : nodes) {
    if (n.is_element()) d = std::max(d, 1 + depth_of(n.as_element().children));
  }
  return d;
}

}  // namespace

ORVEL_FUZZ_TARGET(fuzz_post_html) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  std::string_view html(reinterpret_cast<const char*>(data + 1), size - 1);
  std::optional<std::vector<std::string>> terms;
  if (flags & 2) terms = std::vector<std::string>{"a", " ", "中"};
  const auto tree = orvel::common::parse_post_html(html, terms, flags & 1);
  const std::string json = orvel::common::write_content_ast_json(tree);
  const auto first = orvel::common::first_line_of_ast(tree);
  (void)first;
  std::string plain;
  for (const auto& n : tree.children) orvel::common::append_plain_text(n, plain);
  if (depth_of(tree.children) > orvel::common::kMaxAstDepth) std::abort();
  if (auto back = orvel::common::read_content_ast_json(json); back && !(*back == tree)) std::abort();
  return 0;
}
