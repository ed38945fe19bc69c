/*
 * Parses a small CSS selector made only of descendant steps into compounds, and reads text out of
 * HTML parsed by gumbo. HtmlDocument::parse repairs invalid UTF-8 and caps tag nesting, then runs
 * gumbo with an arena allocator; text, arena and output live together in one heap-held Parsed.
 * first_match_text walks the tree in document order on an explicit stack to find the first element
 * the selector matches. It then walks that element's subtree the same way and joins its text.
 */
#include "common/src/ast/select.h"

#include <gumbo.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "common/src/ast/gumbo_support.h"
#include "common/src/ast/nesting.h"

namespace orvel::common {
namespace {

bool is_name_byte(unsigned char c) {
  // Every byte from 0x80 up counts, so all bytes of a UTF-8 encoded non-ASCII name are accepted.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c >= 0x80;
}

// The HTML white-space characters; the same set splits compounds in a selector and words in a
// class attribute.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view attribute(const GumboNode* element, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&element->v.element.attributes, name);
  // An absent attribute reads as empty, which no parsed class or id equals, since names have at
  // least one character.
  return a && a->value ? std::string_view(a->value) : std::string_view();
}

bool has_word(std::string_view words, std::string_view word) {
  std::size_t i = 0;
  while (i < words.size()) {
    while (i < words.size() && is_blank(words[i])) ++i;
    std::size_t end = i;
    while (end < words.size() && !is_blank(words[end])) ++end;
    // Empty runs are skipped, so leading, trailing or repeated blanks in the class attribute never
    // produce a match.
    if (end > i && words.substr(i, end - i) == word) return true;
    i = end;
  }
  return false;
}

bool matches(const GumboNode* node, const Selector::Compound& c) {
  if (node->type != GUMBO_NODE_ELEMENT) return false;
  if (!c.tag.empty() && gumbo_tag_name(node) != c.tag) return false;
  if (!c.classes.empty()) {
    const std::string_view words = attribute(node, "class");
    for (const auto& cls : c.classes) {
      if (!has_word(words, cls)) return false;
    }
  }
  for (const auto& id : c.ids) {
    if (attribute(node, "id") != id) return false;
  }
  return true;
}

// The last compound matches the element; the ones before it match
// ancestors in order, each as close as possible (which is exact for the
// descendant combinator).
bool matches(const GumboNode* node, const std::vector<Selector::Compound>& compounds) {
  // Example: for "div.a p span", the node must match span; walking up, the nearest ancestor
  // matching p is taken, then an ancestor above it matching div.a. Reaching the top with compounds
  // left over means no match.
  if (!matches(node, compounds.back())) return false;
  std::size_t want = compounds.size() - 1;
  for (const GumboNode* up = node->parent; up && want > 0; up = up->parent) {
    if (matches(up, compounds[want - 1])) --want;
  }
  return want == 0;
}

const GumboVector* children_of(const GumboNode* node) {
  // Template contents are walked like ordinary children.
  if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) return &node->v.element.children;
  if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
  return nullptr;
}

// Calls `visit` on every node below `root` in document order until it
// returns true; the walk keeps its own stack.
template <typename Visit>
const GumboNode* find_in_order(const GumboNode* root, Visit visit) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (visit(node)) return node;
    if (const GumboVector* children = children_of(node)) {
      // Children are pushed last to first, so the first child is popped next, giving document
      // order; the root itself is visited first.
      for (unsigned i = children->length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(children->data[i]));
    }
  }
  return nullptr;
}

}  // namespace

std::optional<Selector> Selector::parse(std::string_view text) {
  Selector out;
  std::size_t i = 0;
  // Consumes a run of name bytes; nothing, and no advance, when none is at i.
  const auto name = [&]() -> std::optional<std::string> {
    const std::size_t start = i;
    while (i < text.size() && is_name_byte(static_cast<unsigned char>(text[i]))) ++i;
    if (i == start) return std::nullopt;
    return std::string(text.substr(start, i - start));
  };
  while (i < text.size() && is_blank(text[i])) ++i;
  while (i < text.size()) {
    Compound c;
    bool any = false;
    // '*' only marks the compound as present; the tag stays empty, which matches any element.
    if (text[i] == '*') {
      ++i;
      any = true;
    } else if (is_name_byte(static_cast<unsigned char>(text[i]))) {
      // Tags are lower-cased here; classes and ids keep their case.
      c.tag = lower_ascii(*name());
      any = true;
    }
    while (i < text.size() && (text[i] == '.' || text[i] == '#')) {
      const char kind = text[i++];
      auto n = name();
      if (!n) return std::nullopt;
      (kind == '.' ? c.classes : c.ids).push_back(std::move(*n));
      any = true;
    }
    if (!any) return std::nullopt;
    out.compounds_.push_back(std::move(c));
    // After a compound only a blank or the end may follow, so combinators such as '>' and
    // attribute selectors are refused here. Example: "DIV.post #x" gives {tag div, class post} and
    // then {id x}.
    if (i < text.size() && !is_blank(text[i])) return std::nullopt;
    while (i < text.size() && is_blank(text[i])) ++i;
  }
  // Empty or blank-only text yields no compound and is refused.
  if (out.compounds_.empty()) return std::nullopt;
  return out;
}

// Kept behind a unique_ptr so the text buffer and the arena keep their addresses when an
// HtmlDocument moves; gumbo's output points into the text, and the allocator callbacks get the
// arena's address.
struct HtmlDocument::Parsed {
  std::string text;  // the parser's output points into it
  GumboArena arena;
  GumboOutput* output = nullptr;
};

HtmlDocument::HtmlDocument(std::unique_ptr<Parsed> parsed) : parsed_(std::move(parsed)) {}
HtmlDocument::HtmlDocument(HtmlDocument&&) noexcept = default;
HtmlDocument& HtmlDocument::operator=(HtmlDocument&&) noexcept = default;
HtmlDocument::~HtmlDocument() = default;  // the arena frees the tree

HtmlDocument HtmlDocument::parse(std::string_view html) {
  auto parsed = std::make_unique<Parsed>();
  parsed->text = base::is_valid_utf8(html) ? std::string(html) : base::to_valid_utf8_lossy(html);
  // The text is replaced only when cap_tag_nesting returns a value.
  if (auto capped = cap_tag_nesting(parsed->text)) parsed->text = std::move(*capped);
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &GumboArena::alloc_cb;
  options.deallocator = &GumboArena::free_cb;
  options.userdata = &parsed->arena;
  // With a limit of 0, gumbo records no parse errors.
  options.max_errors = 0;
  parsed->output = gumbo_parse_with_options(&options, parsed->text.data(), parsed->text.size());
  return HtmlDocument(std::move(parsed));
}

std::optional<std::string> HtmlDocument::first_match_text(const Selector& selector) const {
  const auto& compounds = selector.compounds();
  const GumboNode* found =
      find_in_order(parsed_->output->document, [&](const GumboNode* node) { return matches(node, compounds); });
  if (!found) return std::nullopt;
  std::string text;
  find_in_order(found, [&](const GumboNode* node) {
    // Text, white-space and CDATA nodes are joined; comments and other node kinds add nothing.
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
      text += node->v.text.text;
    }
    return false;
  });
  repair_gumbo_utf8(text);
  return text;
}

}  // namespace orvel::common
