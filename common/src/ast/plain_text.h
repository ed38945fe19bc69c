// Plain text and first line of a post.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/src/ast/ast.h"

namespace orvel::common {

// The bare text of a post's HTML: text in document order, a line feed for
// every line-break element and nothing for any other markup.
std::string extract_plain_text(std::string_view html);
void append_plain_text(const ASTNode& node, std::string& out);

// Whether the node ends a line: a block element (p, br, hr, li, div,
// blockquote), text holding a line feed or carriage return, or an element
// with such a descendant.
bool breaks_line(const ASTNode& node);

// The part of the node before its first line break; nothing for br and hr.
std::optional<ASTNode> first_line_of_node(const ASTNode& node);
// The tree cut down to its first line (same type and has_highlight).
ContentAst first_line_of_ast(const ContentAst& tree);

}  // namespace orvel::common
