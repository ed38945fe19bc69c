/*
 * Turns a parsed post into plain text, and cuts trees down to their first line. extract_plain_text
 * parses the HTML with no highlighting and no kaomoji fix, then appends each text node's value,
 * writing a newline for each br and dropping every other tag. first_line_of_ast passes the
 * top-level nodes to first_line_list, which keeps each node's first-line copy and stops after the
 * first node that breaks_line reports as holding a line break or block element.
 */
#include "common/src/ast/plain_text.h"

#include <vector>

#include "common/src/ast/html.h"

namespace orvel::common {
namespace {

bool is_block(std::string_view tag) {
  return tag == "p" || tag == "br" || tag == "hr" || tag == "li" || tag == "div" || tag == "blockquote";
}

// A br or hr yields nothing from first_line_of_node, so the walk stops without keeping it: [text
// "a", br, text "b"] gives just ["a"].
std::vector<ASTNode> first_line_list(const std::vector<ASTNode>& nodes) {
  std::vector<ASTNode> out;
  for (const auto& n : nodes) {
    const bool ends = breaks_line(n);
    auto first = first_line_of_node(n);
    if (!first) break;
    out.push_back(std::move(*first));
    if (ends) break;
  }
  return out;
}

}  // namespace

void append_plain_text(const ASTNode& node, std::string& out) {
  if (node.is_text()) {
    out += node.as_text().value;
    return;
  }
  const Element& e = node.as_element();
  if (e.tag_name == "br") {
    out.push_back('\n');
    return;
  }
  for (const auto& c : e.children) append_plain_text(c, out);
}

std::string extract_plain_text(std::string_view html) {
  const ContentAst tree = parse_post_html(html, std::nullopt, false);
  std::string out;
  out.reserve(html.size());
  for (const auto& n : tree.children) append_plain_text(n, out);
  return out;
}

bool breaks_line(const ASTNode& node) {
  // Called at every level of the first-line walk: keep it off the call stack.
  std::vector<const ASTNode*> pending{&node};
  // Depth-first walk that returns true at the first text holding CR or LF, or the first block tag,
  // anywhere below the node.
  while (!pending.empty()) {
    const ASTNode* n = pending.back();
    pending.pop_back();
    if (n->is_text()) {
      if (n->as_text().value.find_first_of("\r\n") != std::string::npos) return true;
      continue;
    }
    const Element& e = n->as_element();
    if (is_block(e.tag_name)) return true;
    for (const auto& c : e.children) pending.push_back(&c);
  }
  return false;
}

std::optional<ASTNode> first_line_of_node(const ASTNode& node) {
  if (node.is_text()) {
    const std::string& v = node.as_text().value;
    // With no CR or LF, find_first_of returns npos and substr keeps the whole value.
    return ASTNode::text(v.substr(0, v.find_first_of("\r\n")));
  }
  const Element& e = node.as_element();
  if (e.tag_name == "br" || e.tag_name == "hr") return std::nullopt;
  return ASTNode::element(e.tag_name, e.properties, first_line_list(e.children));
}

ContentAst first_line_of_ast(const ContentAst& tree) {
  return ContentAst{tree.type, tree.has_highlight, first_line_list(tree.children)};
}

}  // namespace orvel::common
