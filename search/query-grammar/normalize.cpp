#include "search/query-grammar/normalize.h"

#include <unordered_set>
#include <utility>
#include <vector>

namespace sorvik {

namespace {

void normalize_clause(UserInputClause& clause) {
  for (auto& pair : clause.pairs) {
    if (auto* inner = pair.node.as_clause()) normalize_clause(*inner);
  }

  // The first of several equal pairs stays; the set holds the survivors by
  // index, so no pair is copied to remember it.
  std::vector<ClausePair> kept;
  kept.reserve(clause.pairs.size());
  const auto hash = [&kept](std::size_t i) { return hash_value(kept[i]); };
  const auto equal = [&kept](std::size_t a, std::size_t b) { return kept[a] == kept[b]; };
  std::unordered_set<std::size_t, decltype(hash), decltype(equal)> seen(clause.pairs.size(), hash, equal);
  for (auto& pair : clause.pairs) {
    kept.push_back(std::move(pair));
    if (!seen.insert(kept.size() - 1).second) kept.pop_back();
  }

  // Lifting comes after duplicate removal and is not followed by another
  // round of it: `a (a a)` keeps both `a`.
  for (auto& pair : kept) {
    if (pair.occur) continue;
    auto* inner = pair.node.as_clause();
    if (!inner || inner->pairs.size() != 1) continue;
    ClausePair lifted = std::move(inner->pairs[0]);
    pair = std::move(lifted);
  }
  clause.pairs = std::move(kept);
}

}  // namespace

UserInputAst normalize_user_ast(UserInputAst node) {
  if (auto* clause = node.as_clause()) normalize_clause(*clause);
  return node;
}

}  // namespace sorvik
