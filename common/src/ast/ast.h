// The tree of one post and its JSON form.
//
// A post travels as a `ContentAst`: a root with an ordered list of
// `ASTNode`s, each either an element (tag name, ordered attributes,
// children) or a run of text. Both the service and the Python module write
// it with the one writer below, so their output is byte-identical.
//
// JSON form (compact: no white space anywhere, no final line feed):
//
//   root    := {"type":STR[,"has_highlight":true],"children":[node,...]}
//   node    := element | text
//   element := {"type":"element","tag_name":STR,"properties":{KEY:STR,...},"children":[node,...]}
//   text    := {"type":"text","value":STR}
//
// "has_highlight" is written only when true; "properties" and "children"
// are always written. Strings escape `"` `\` and the C0 controls only
// (\b \t \n \f \r, the rest as \u00xx in lower-case hex); everything else
// is raw UTF-8.
//
// Depth: trees from the parser and the reader are shallow (the parser keeps
// at most kMaxAstDepth levels, the reader refuses more than 127 JSON levels),
// and the walks over a tree recurse once per level, which stays within a
// 256 KB thread stack. Code that builds trees by hand requires: nesting no
// deeper than kMaxAstDepth.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"

namespace orvel::common {

// The deepest element nesting any tree of this library reaches.
inline constexpr std::size_t kMaxAstDepth = 256;

// The attributes of one element: ordered (key, value) pairs. The first pair
// lives inside the map itself; most elements have none or one.
class PropertyMap {
 public:
  using Pair = std::pair<std::string, std::string>;

  // Replaces the value of the first entry with a byte-equal key (keeping its
  // position), or appends the pair.
  void set_property(std::string_view key, std::string_view value);
  // Appends without looking for an existing key (the reader keeps repeated
  // keys exactly as the JSON lists them).
  void push_back(std::string key, std::string value);
  // Value of the first entry with that key.
  std::optional<std::string_view> get_property(std::string_view key) const;

  bool empty() const { return !first_; }
  std::size_t size() const { return first_ ? 1 + rest_.size() : 0; }
  const Pair& operator[](std::size_t i) const { return i == 0 ? *first_ : rest_[i - 1]; }

  template <typename F>
  void for_each(F&& f) const {
    if (!first_) return;
    f(first_->first, first_->second);
    for (const auto& p : rest_) f(p.first, p.second);
  }

  friend bool operator==(const PropertyMap&, const PropertyMap&) = default;

 private:
  std::optional<Pair> first_;
  std::vector<Pair> rest_;
};

struct ASTNode;

struct Element {
  std::string tag_name;
  PropertyMap properties;
  std::vector<ASTNode> children;
  friend bool operator==(const Element&, const Element&) = default;
};

struct Text {
  std::string value;
  friend bool operator==(const Text&, const Text&) = default;
};

struct ASTNode {
  std::variant<Element, Text> v;

  ASTNode(Element e) : v(std::move(e)) {}
  ASTNode(Text t) : v(std::move(t)) {}

  static ASTNode text(std::string value) { return ASTNode(Text{std::move(value)}); }
  static ASTNode element(std::string tag, PropertyMap props = {}, std::vector<ASTNode> children = {}) {
    return ASTNode(Element{std::move(tag), std::move(props), std::move(children)});
  }

  bool is_text() const { return std::holds_alternative<Text>(v); }
  bool is_element() const { return std::holds_alternative<Element>(v); }
  const Text& as_text() const { return std::get<Text>(v); }
  Text& as_text() { return std::get<Text>(v); }
  const Element& as_element() const { return std::get<Element>(v); }
  Element& as_element() { return std::get<Element>(v); }

  friend bool operator==(const ASTNode&, const ASTNode&) = default;
};

struct ContentAst {
  std::string type = "root";
  bool has_highlight = false;
  std::vector<ASTNode> children;
  friend bool operator==(const ContentAst&, const ContentAst&) = default;
};

// The text written for an empty tree, and used where a tree cannot be written.
inline constexpr std::string_view kEmptyAstJson = R"({"type":"root","children":[]})";

// Appends the JSON form of the tree to `out`. Writing into memory cannot fail.
void write_content_ast_json(const ContentAst& tree, std::string& out);
std::string write_content_ast_json(const ContentAst& tree);
void write_ast_node_json(const ASTNode& node, std::string& out);
void write_properties_json(const PropertyMap& props, std::string& out);

// Reads the JSON form. The error says what was refused and where; callers
// only need to know that the text is no tree.
std::expected<ContentAst, base::JsonError> read_content_ast_json(std::string_view text);

}  // namespace orvel::common
