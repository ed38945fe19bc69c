/*
 * Tests the plain-text, first-line and highlight views of post content. HTML strings go through
 * the parsers, and trees built by hand go through the highlighter. Each result is compared as the
 * JSON that write_content_ast_json emits, so the expected strings also fix its field order and
 * spelling.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/src/ast/highlight.h"
#include "common/src/ast/html.h"
#include "common/src/ast/plain_text.h"
#include "common/src/ast/tests/tree_builders.h"

namespace orvel::common {
namespace {

using tree_builders::el;
using tree_builders::tx;
// Builds an a element with one href property and a single text child, the shape a posted link
// takes.
ASTNode link(std::string href, std::string text) {
  PropertyMap p;
  p.set_property("href", href);
  std::vector<ASTNode> kids;
  kids.push_back(tx(std::move(text)));
  return ASTNode::element("a", std::move(p), std::move(kids));
}

// Wraps the nodes in a fresh tree whose other fields keep their defaults, which the expected
// strings show as type root.
std::string json_of(std::vector<ASTNode> nodes) {
  ContentAst t;
  t.children = std::move(nodes);
  return write_content_ast_json(t);
}

// Block tags add no separator. Both br and a literal backslash-n become a newline, [h] markers are
// dropped, entities are decoded, and img and hr vanish while URLs and inner spaces pass through.
TEST(PlainText, extract_plain_text) {
  const std::pair<const char*, const char*> cases[] = {
      {"<p>a</p><p>b</p>", "ab"},
      {"a<br>b", "a\nb"},
      {"a\\nb", "a\nb"},
      {"[h]x[/h]", "x"},
      {"&gt;&gt;No.123", ">>No.123"},
      {"&amp;", "&"},
      {"<b>3</b><small>[1,6]</small>", "3[1,6]"},
      {"<img src=x>y<hr>z<li>w</li>", "yzw"},
      {"see https://x.org/a here", "see https://x.org/a here"},
      {"( a b )", "( a b )"},  // no kaomoji fix here
      {"", ""},
  };
  for (const auto& [html, want] : cases) EXPECT_EQ(extract_plain_text(html), want) << html;
}

// Parses the HTML, keeps only the first line of the tree and writes it as JSON.
std::string first_line_json(const char* html) {
  return write_content_ast_json(first_line_of_ast(parse_post_html(html, std::nullopt, false)));
}

// The cut happens at the first break at any depth. A div holding a br keeps only its first text
// and drops later siblings. A leading br leaves an empty root, while a leading newline leaves an
// empty text node.
TEST(PlainText, first_line) {
  const std::pair<const char*, const char*> cases[] = {
      {"line1<br>line2", R"({"type":"root","children":[{"type":"text","value":"line1"}]})"},
      {"<p>a</p><p>b</p>",
       R"({"type":"root","children":[{"type":"element","tag_name":"p","properties":{},"children":[{"type":"text","value":"a"}]}]})"},
      {"<b>bold</b>plain<br>more",
       R"({"type":"root","children":[{"type":"element","tag_name":"b","properties":{},"children":[{"type":"text","value":"bold"}]},{"type":"text","value":"plain"}]})"},
      {"<div>a<br>b</div>c",
       R"({"type":"root","children":[{"type":"element","tag_name":"div","properties":{},"children":[{"type":"text","value":"a"}]}]})"},
      {"<br>x", R"({"type":"root","children":[]})"},
      {"\nx", R"({"type":"root","children":[{"type":"text","value":""}]})"},
      {"a<i>b\nc</i>d", R"({"type":"root","children":[{"type":"text","value":"a"},{"type":"element","tag_name":"i","properties":{},"children":[{"type":"text","value":"b"}]}]})"},
      {"a<b>b</b>c", R"({"type":"root","children":[{"type":"text","value":"a"},{"type":"element","tag_name":"b","properties":{},"children":[{"type":"text","value":"b"}]},{"type":"text","value":"c"}]})"},
  };
  for (const auto& [html, want] : cases) EXPECT_EQ(first_line_json(html), want) << html;
}

// The root's type and highlight flag carry over, and a carriage return ends the line. The input
// tree keeps its original text.
TEST(PlainText, first_line_keeps_root_fields_and_leaves_input_alone) {
  ContentAst tree{"custom", true, {}};
  tree.children.push_back(tx("a\rb"));
  const ContentAst first = first_line_of_ast(tree);
  EXPECT_EQ(first.type, "custom");
  EXPECT_TRUE(first.has_highlight);
  ASSERT_EQ(first.children.size(), 1u);
  EXPECT_EQ(first.children[0].as_text().value, "a");
  EXPECT_EQ(tree.children[0].as_text().value, "a\rb");
}

// breaks_line holds for block tags and for any element with a line-ending character somewhere
// below it. hr gives no first line at all.
TEST(PlainText, breaks_line) {
  EXPECT_TRUE(breaks_line(el("blockquote")));
  EXPECT_TRUE(breaks_line(el("span", {el("em", {tx("x\r")})})));
  EXPECT_FALSE(breaks_line(el("span", {tx("x")})));
  EXPECT_FALSE(breaks_line(tx("x")));
  EXPECT_FALSE(first_line_of_node(el("hr")));
}

// Matching ignores case but keeps the text's own case, so "ab" marks "AB". Touching or overlapping
// hits merge into one highlight, and empty terms are ignored.
TEST(Highlight, marks_terms) {
  struct Case {
    const char* name;
    std::vector<ASTNode> nodes;
    std::vector<std::string> terms;
    std::string want;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, std::vector<ASTNode> nodes, std::vector<std::string> terms, std::string want) {
    cases.push_back({name, std::move(nodes), std::move(terms), std::move(want)});
  };
  const std::string hl_open = R"({"type":"element","tag_name":"highlight","properties":{},"children":[{"type":"text","value":)";
  auto hl = [&](const char* v) { return hl_open + "\"" + v + "\"}]}"; };
  auto t = [](const char* v) { return std::string(R"({"type":"text","value":")") + v + "\"}"; };
  auto root = [](std::string kids) { return R"({"type":"root","children":[)" + kids + "]}"; };
  {
    std::vector<ASTNode> n;
    n.push_back(tx("xABy"));
    add("case kept", std::move(n), {"ab"}, root(t("x") + "," + hl("AB") + "," + t("y")));
  }
  {
    std::vector<ASTNode> n;
    n.push_back(tx("ab aB"));
    add("term case ignored", std::move(n), {"AB"}, root(hl("ab") + "," + t(" ") + "," + hl("aB")));
  }
  {
    std::vector<ASTNode> n;
    n.push_back(tx("abcd"));
    add("touching matches merge", std::move(n), {"ab", "cd"}, root(hl("abcd")));
  }
  {
    std::vector<ASTNode> n;
    n.push_back(tx("aaa"));
    add("overlapping occurrences", std::move(n), {"aa"}, root(hl("aaa")));
  }
  {
    std::vector<ASTNode> n;
    n.push_back(tx("a  b c"));
    add("space term", std::move(n), {" "}, root(t("a") + "," + hl("  ") + "," + t("b") + "," + hl(" ") + "," + t("c")));
  }
  {
    std::vector<ASTNode> n;
    n.push_back(tx("ab"));
    add("empty terms change nothing", std::move(n), {"", ""}, root(t("ab")));
  }
  {
    std::vector<ASTNode> n;
    n.push_back(tx("x"));
    add("term longer than text", std::move(n), {"xyz"}, root(t("x")));
  }
  {
    std::vector<ASTNode> n;
    n.push_back(tx("看ÄB中文"));
    add("non-ASCII positions", std::move(n), {"äb中"}, root(t("看") + "," + hl("ÄB中") + "," + t("文")));
  }
  {
    std::vector<ASTNode> n;
    n.push_back(tx("see "));
    n.push_back(link("https://x.org", "https://x.org"));
    // A hit spanning plain text and a link's start is split in two: one highlight ends the text,
    // and another opens the link's text, keeping the href.
    add("match runs into a link", std::move(n), {"e h"},
        root(t("se") + "," + hl("e ") + "," +
             R"({"type":"element","tag_name":"a","properties":{"href":"https://x.org"},"children":[)" + hl("h") +
             "," + t("ttps://x.org") + "]}"));
  }
  {
    std::vector<ASTNode> n;
    n.push_back(el("b", {tx("ab")}));
    n.push_back(tx("b"));
    // The b element's text is highlighted inside it. The bare b that follows is not joined to it.
    add("elements outside runs are searched inside", std::move(n), {"ab"},
        root(R"({"type":"element","tag_name":"b","properties":{},"children":[)" + hl("ab") + "]}," + t("b")));
  }
  // Each case's nodes are moved out, since apply_highlight takes them by value.
  for (auto& c : cases) {
    EXPECT_EQ(json_of(apply_highlight(std::move(c.nodes), c.terms)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace orvel::common
