// Fuzzes the query text grammar: no text may crash it or recurse without
// bound; a tree it returns must copy, compare, hash and normalise
// consistently, and normalising must only shrink it, the same way each time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/testing/fuzz_target.h"
#include "search/query-grammar/normalize.h"
#include "search/query-grammar/query_grammar.h"

namespace {

std::size_t node_count(const sorvik::UserInputAst& node) {
  if (const auto* c = node.as_clause()) {
    std::size_t n = 1;
    for (const auto& p : c->pairs) n += node_count(p.node);
    return n;
  }
  if (const auto* b = node.as_boost()) return 1 + node_count(*b->node);
  return 1;
}

}  // namespace

ORVEL_FUZZ_TARGET(fuzz_sorvik_query_grammar) {
  using namespace sorvik;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  QueryParseStats stats;
  auto r = parse_user_query(text, &stats);
  // Linear work: a generous constant per byte.
  if (stats.steps > 64 * (size + 16)) std::abort();
  if (!r || !*r) return 0;
  const UserInputAst& tree = **r;
  const UserInputAst copy = tree;
  if (!(copy == tree) || hash_value(copy) != hash_value(tree)) std::abort();
  if (debug_text(copy) != debug_text(tree)) std::abort();
  // Normalising only removes and lifts: it never adds a node.
  const UserInputAst normalized = normalize_user_ast(copy);
  if (node_count(normalized) > node_count(tree)) std::abort();
  if (!(normalize_user_ast(tree) == normalized)) std::abort();
  return 0;
}
