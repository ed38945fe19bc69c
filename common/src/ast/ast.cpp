/*
 * Turns a content tree (a ContentAst whose children are text or element nodes, elements carrying
 * an ordered property map and children of their own) into JSON text and reads that text back. The
 * writer appends to a caller's string, recursing through write_children and write_ast_node_json.
 * The reader first parses the text with base::parse_json into a JsonValue tree, then walks it with
 * read_node and read_nodes, moving strings out as it goes and stopping at the first refusal, which
 * carries the position of the offending value. PropertyMap keeps its first pair in first_ and
 * later pairs in rest_, always in insertion order.
 */
#include "common/src/ast/ast.h"

#include <algorithm>

namespace orvel::common {

// ---- PropertyMap ----

void PropertyMap::set_property(std::string_view key, std::string_view value) {
  // Only the first pair with a matching key, in insertion order, gets the new value, so where the
  // reader kept repeated keys the later copies stay as they were.
  if (first_) {
    if (first_->first == key) {
      first_->second.assign(value);
      return;
    }
    for (auto& p : rest_) {
      if (p.first == key) {
        p.second.assign(value);
        return;
      }
    }
  }
  // Reached when the map is empty or no pair has this key.
  push_back(std::string(key), std::string(value));
}

// Appends without looking for the key, which is how read_node keeps repeated property keys;
// set_property is the call that replaces.
void PropertyMap::push_back(std::string key, std::string value) {
  if (!first_) {
    first_.emplace(std::move(key), std::move(value));
  } else {
    rest_.emplace_back(std::move(key), std::move(value));
  }
}

// Returns the first match; the view points into the map and must not be used after the map
// changes.
std::optional<std::string_view> PropertyMap::get_property(std::string_view key) const {
  if (!first_) return std::nullopt;
  if (first_->first == key) return std::string_view(first_->second);
  for (const auto& p : rest_) {
    if (p.first == key) return std::string_view(p.second);
  }
  return std::nullopt;
}

// ---- writer ----

void write_properties_json(const PropertyMap& props, std::string& out) {
  // Pairs come out in for_each order, and a repeated key is written again, so a map read with
  // repeated keys writes them back out.
  out.push_back('{');
  bool first = true;
  props.for_each([&](const std::string& k, const std::string& v) {
    if (!first) out.push_back(',');
    first = false;
    base::append_json_string(out, k);
    out.push_back(':');
    base::append_json_string(out, v);
  });
  out.push_back('}');
}

namespace {

// Children are written with a comma between them and none after the last; an empty vector gives
// [].
void write_children(const std::vector<ASTNode>& children, std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (i) out.push_back(',');
    write_ast_node_json(children[i], out);
  }
  out.push_back(']');
}

}  // namespace

// An element always writes both its properties and its children, even when empty:
// {"type":"element","tag_name":"p","properties":{},"children":[]}.
void write_ast_node_json(const ASTNode& node, std::string& out) {
  if (node.is_text()) {
    out.append(R"({"type":"text","value":)");
    base::append_json_string(out, node.as_text().value);
    out.push_back('}');
    return;
  }
  const Element& e = node.as_element();
  out.append(R"({"type":"element","tag_name":)");
  base::append_json_string(out, e.tag_name);
  out.append(R"(,"properties":)");
  write_properties_json(e.properties, out);
  out.append(R"(,"children":)");
  write_children(e.children, out);
  out.push_back('}');
}

void write_content_ast_json(const ContentAst& tree, std::string& out) {
  out.append(R"({"type":)");
  base::append_json_string(out, tree.type);
  // Written only when set; the reader leaves the field as it was default-constructed when the key
  // is absent.
  if (tree.has_highlight) out.append(R"(,"has_highlight":true)");
  out.append(R"(,"children":)");
  write_children(tree.children, out);
  out.push_back('}');
}

std::string write_content_ast_json(const ContentAst& tree) {
  std::string out;
  out.reserve(128);
  write_content_ast_json(tree, out);
  return out;
}

// ---- reader ----
//
// The text is first read by the strict JSON reader (127 levels at most,
// repeated keys kept), then the value is walked. Refusals name what was
// expected the way the rest of the system words them:
//   missing field `k` / duplicate field `k`
//   invalid type: <what was found>, expected <what was wanted>
//   unknown variant `v`, expected `element` or `text`
//   invalid value: <number>, expected variant index 0 <= i < 2

namespace {

using base::JsonError;
using base::JsonValue;
using Fail = std::unexpected<JsonError>;

// Handed to the parser as max_depth, so nesting past this is refused before any node is read.
constexpr std::size_t kMaxJsonLevels = 127;

// Every refusal carries the position of the value it names, not the position of its parent.
JsonError error_at(const JsonValue& v, std::string message) { return JsonError{std::move(message), v.pos()}; }

JsonError invalid_type(const JsonValue& v, std::string_view expected) {
  return error_at(v, "invalid type: " + v.describe() + ", expected " + std::string(expected));
}

JsonError missing(const JsonValue& obj, std::string_view field) {
  return error_at(obj, "missing field `" + std::string(field) + "`");
}

JsonError duplicate(const JsonValue& v, std::string_view field) {
  return error_at(v, "duplicate field `" + std::string(field) + "`");
}

// Moves the string out of the parsed tree; each value is taken at most once and the parsed tree is
// dropped once reading ends.
std::expected<std::string, JsonError> take_string(JsonValue& v) {
  if (!v.is_string()) return Fail(invalid_type(v, "a string"));
  return std::move(const_cast<std::string&>(v.as_string()));
}

enum class NodeKind { kElement, kText };

// `by_index`: nodes below an element's children also accept the variant
// index (0 element, 1 text) in place of the name; top-level nodes do not.
std::expected<NodeKind, JsonError> node_kind(const JsonValue& v, bool by_index) {
  if (v.is_string()) {
    const std::string& s = v.as_string();
    if (s == "element") return NodeKind::kElement;
    if (s == "text") return NodeKind::kText;
    return Fail(error_at(v, "unknown variant `" + s + "`, expected `element` or `text`"));
  }
  // Only unsigned integers count as an index: 2 gives the invalid value refusal, while -1 or 0.5
  // fall through to the invalid type refusal.
  if (by_index && v.is_u64()) {
    if (v.as_u64() == 0) return NodeKind::kElement;
    if (v.as_u64() == 1) return NodeKind::kText;
    return Fail(error_at(v, "invalid value: " + v.describe() + ", expected variant index 0 <= i < 2"));
  }
  return Fail(invalid_type(v, "variant identifier"));
}

std::expected<std::vector<ASTNode>, JsonError> read_nodes(JsonValue& v, bool by_index);

// Members are scanned twice: first for every `type` key, so a repeated `type` is refused wherever
// it sits, then for the fields of that kind; keys belonging to the other kind, and unknown keys,
// are ignored.
std::expected<ASTNode, JsonError> read_node(JsonValue& v, bool by_index) {
  if (!v.is_object()) return Fail(invalid_type(v, "internally tagged enum ASTNode"));
  auto& members = v.as_object();
  std::optional<NodeKind> kind;
  for (auto& [key, value] : members) {
    if (key != "type") continue;
    if (kind) return Fail(duplicate(value, "type"));
    auto k = node_kind(value, by_index);
    if (!k) return Fail(k.error());
    kind = *k;
  }
  if (!kind) return Fail(missing(v, "type"));

  if (*kind == NodeKind::kText) {
    std::optional<std::string> value;
    for (auto& [key, m] : members) {
      if (key != "value") continue;
      if (value) return Fail(duplicate(m, "value"));
      auto s = take_string(m);
      if (!s) return Fail(s.error());
      value = std::move(*s);
    }
    if (!value) return Fail(missing(v, "value"));
    return ASTNode::text(std::move(*value));
  }

  // Only tag_name is required of an element; missing properties or children become empty.
  std::optional<std::string> tag;
  std::optional<PropertyMap> props;
  std::optional<std::vector<ASTNode>> children;
  for (auto& [key, m] : members) {
    if (key == "tag_name") {
      if (tag) return Fail(duplicate(m, "tag_name"));
      auto s = take_string(m);
      if (!s) return Fail(s.error());
      tag = std::move(*s);
    } else if (key == "properties") {
      if (props) return Fail(duplicate(m, "properties"));
      // Every property value must be a string; keys are moved out and repeated keys are all kept,
      // in order.
      if (!m.is_object()) return Fail(invalid_type(m, "a map"));
      PropertyMap map;
      for (auto& [pk, pv] : m.as_object()) {
        auto s = take_string(pv);
        if (!s) return Fail(s.error());
        map.push_back(std::move(pk), std::move(*s));
      }
      props = std::move(map);
    } else if (key == "children") {
      if (children) return Fail(duplicate(m, "children"));
      // Nodes under an element may name their kind by index; read_content_ast_json reads the
      // top-level list with false.
      auto nodes = read_nodes(m, true);
      if (!nodes) return Fail(nodes.error());
      children = std::move(*nodes);
    }
  }
  if (!tag) return Fail(missing(v, "tag_name"));
  return ASTNode::element(std::move(*tag), props ? std::move(*props) : PropertyMap{},
                          children ? std::move(*children) : std::vector<ASTNode>{});
}

// Stops at the first bad item and returns its refusal; earlier nodes are dropped.
std::expected<std::vector<ASTNode>, JsonError> read_nodes(JsonValue& v, bool by_index) {
  if (!v.is_array()) return Fail(invalid_type(v, "a sequence"));
  std::vector<ASTNode> out;
  out.reserve(v.as_array().size());
  for (auto& item : v.as_array()) {
    auto node = read_node(item, by_index);
    if (!node) return Fail(node.error());
    out.push_back(std::move(*node));
  }
  return out;
}

}  // namespace

std::expected<ContentAst, JsonError> read_content_ast_json(std::string_view text) {
  base::JsonParseOptions options;
  options.max_depth = kMaxJsonLevels;
  options.reject_duplicate_keys = false;  // repeated property keys are kept
  auto parsed = base::parse_json(text, options);
  if (!parsed) return Fail(parsed.error());
  JsonValue& root = *parsed;
  if (!root.is_object()) return Fail(invalid_type(root, "struct ContentAst"));

  ContentAst tree;
  // Flags stand in for optionals here because tree already holds the fields; they exist only to
  // refuse repeats and detect absence.
  bool seen_type = false, seen_highlight = false, seen_children = false;
  for (auto& [key, m] : root.as_object()) {
    if (key == "type") {
      if (seen_type) return Fail(duplicate(m, "type"));
      seen_type = true;
      auto s = take_string(m);
      if (!s) return Fail(s.error());
      tree.type = std::move(*s);
    } else if (key == "has_highlight") {
      if (seen_highlight) return Fail(duplicate(m, "has_highlight"));
      seen_highlight = true;
      if (!m.is_bool()) return Fail(invalid_type(m, "a boolean"));
      tree.has_highlight = m.as_bool();
    } else if (key == "children") {
      if (seen_children) return Fail(duplicate(m, "children"));
      seen_children = true;
      auto nodes = read_nodes(m, false);
      if (!nodes) return Fail(nodes.error());
      tree.children = std::move(*nodes);
    }
  }
  // Unlike `type`, `children` is required at the top level.
  if (!seen_children) return Fail(missing(root, "children"));
  // A tree without a `type` key reads as an empty type.
  if (!seen_type) tree.type.clear();
  return tree;
}

}  // namespace orvel::common
