// Marks search terms in post text.
//
// Every stretch of characters covered by at least one case-insensitive
// occurrence of a term becomes a `highlight` element holding the
// characters as written. Matching runs across neighbouring text nodes and
// `a` elements (the pieces that link detection cuts one text into), so a
// term that starts before a link and ends inside it is still found.
// Positions count code points; each character is lower-cased to exactly one
// character, so positions in the lower-cased text line up with the text as
// written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/src/ast/ast.h"

namespace orvel::common {

// Terms lower-cased once, empty ones dropped, order kept.
class HighlightTerms {
 public:
  explicit HighlightTerms(const std::vector<std::string>& terms);
  bool empty() const { return terms_.empty(); }
  const std::vector<std::u32string>& terms() const { return terms_; }

 private:
  std::vector<std::u32string> terms_;
};

// Consumes the nodes and returns them with the terms marked.
std::vector<ASTNode> apply_highlight(std::vector<ASTNode> nodes, const std::vector<std::string>& terms);
std::vector<ASTNode> apply_highlight(std::vector<ASTNode> nodes, const HighlightTerms& terms);

}  // namespace orvel::common
