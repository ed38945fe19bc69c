/*
 * Checks the JSON form of a post tree and the PropertyMap it uses: the exact text written, the
 * sloppy inputs that still read, the message and position for each refused input, the nesting
 * limit, and a round trip of random trees. Trees are built with the el and tx helpers. Each
 * table-driven test loops over its cases and reports the JSON of any case that fails.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "common/src/ast/ast.h"
#include "common/src/ast/tests/tree_builders.h"

namespace orvel::common {
namespace {

using tree_builders::el;
using tree_builders::tx;

// Setting a key again keeps its first position: href stays at index 0 after being set to "/b".
TEST(PropertyMap, set_property_replaces_in_place_and_appends_new_keys) {
  PropertyMap m;
  EXPECT_TRUE(m.empty());
  m.set_property("href", "/a");
  m.set_property("class", "x");
  m.set_property("id", "y");
  m.set_property("href", "/b");
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0], (PropertyMap::Pair{"href", "/b"}));
  EXPECT_EQ(m[1], (PropertyMap::Pair{"class", "x"}));
  EXPECT_EQ(m[2], (PropertyMap::Pair{"id", "y"}));
  m.set_property("id", "z");
  EXPECT_EQ(m.get_property("id"), "z");
  EXPECT_EQ(m.get_property("nope"), std::nullopt);
}

TEST(AstJson, writes_the_exact_form) {
  struct Case {
    ContentAst tree;
    std::string json;
  };
  // '&', '?' and '=' in a value are written unescaped.
  PropertyMap href;
  href.set_property("href", "https://x.org/a?b=1&c=2");
  const Case cases[] = {
      {ContentAst{}, R"({"type":"root","children":[]})"},
      {ContentAst{"root", true, {}}, R"({"type":"root","has_highlight":true,"children":[]})"},
      {ContentAst{"", false, {tx("")}}, R"({"type":"","children":[{"type":"text","value":""}]})"},
      {ContentAst{"root", false, {el("br")}},
       R"({"type":"root","children":[{"type":"element","tag_name":"br","properties":{},"children":[]}]})"},
      {ContentAst{"root", false, {el("a", {tx("链接")}, href)}},
       R"({"type":"root","children":[{"type":"element","tag_name":"a","properties":{"href":"https://x.org/a?b=1&c=2"},"children":[{"type":"text","value":"链接"}]}]})"},
      {ContentAst{"root", false, {tx("a\nb\tc\"d\x01" "e/f\\g\x7f\b\f\r\x1f")}},
       R"({"type":"root","children":[{"type":"text","value":"a\nb\tc\"d\u0001e/f\\g)"
       "\x7f" R"(\b\f\r\u001f"}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_content_ast_json(c.tree), c.json);
    // Every exact form must also read back to an equal tree.
    auto back = read_content_ast_json(c.json);
    ASSERT_TRUE(back) << c.json << ": " << back.error().to_string();
    EXPECT_EQ(*back, c.tree) << c.json;
  }
  // kEmptyAstJson is the form of a default tree: type root, no children.
  EXPECT_EQ(write_content_ast_json(ContentAst{}), kEmptyAstJson);
}

TEST(AstJson, reads_lenient_forms) {
  struct Case {
    const char* json;
    ContentAst tree;
  };
  // push_back keeps duplicate keys where set_property would replace the first.
  PropertyMap twice;
  twice.push_back("k", "first");
  twice.push_back("k", "second");
  // Fields that do not belong to the node's kind, such as value on an element or tag_name on text,
  // are skipped even when their types are wrong.
  const Case cases[] = {
      // missing type reads as empty; missing has_highlight as false
      {R"({"children":[]})", ContentAst{"", false, {}}},
      {R"( {"children":[],"type":"x","has_highlight":false} )", ContentAst{"x", false, {}}},
      {"\t\r\n{\"children\":[]}\n\r\t ", ContentAst{"", false, {}}},
      // element with only type and tag_name
      {R"({"children":[{"type":"element","tag_name":"p"}]})", ContentAst{"", false, {el("p")}}},
      // type anywhere among the keys, unknown keys skipped whatever they hold
      {R"({"x":[null,{"a":null}],"children":[{"tag_name":"p","value":"v","type":"element","z":{}}],"y":null})",
       ContentAst{"", false, {el("p")}}},
      {R"({"children":[{"value":"v","tag_name":3,"children":"no","type":"text"}]})",
       ContentAst{"", false, {tx("v")}}},
      // escaped key names count as the key
      {R"({"\u0074ype":"root","children":[{"type":"te\u0078t","value":"\ud83d\ude00"}]})",
       ContentAst{"root", false, {tx("😀")}}},
      // repeated property keys are kept in order
      {R"({"children":[{"type":"element","tag_name":"a","properties":{"k":"first","k":"second"}}]})",
       ContentAst{"", false, {el("a", {}, twice)}}},
      // below an element, a node may name its kind by index
      {R"({"children":[{"type":"element","tag_name":"p","children":[{"type":1,"value":"v"},{"type":0,"tag_name":"i"}]}]})",
       ContentAst{"", false, {el("p", {tx("v"), el("i")})}}},
      // unknown keys may repeat
      {R"({"children":[],"x":1,"x":2})", ContentAst{"", false, {}}},
  };
  for (const auto& c : cases) {
    auto tree = read_content_ast_json(c.json);
    ASSERT_TRUE(tree) << c.json << ": " << tree.error().to_string();
    EXPECT_EQ(*tree, c.tree) << c.json;
  }
  // cases[7] is the repeated-key case: get_property gives the first value, and writing keeps both
  // pairs in order.
  auto t = read_content_ast_json(cases[7].json);
  EXPECT_EQ(t->children[0].as_element().properties.get_property("k"), "first");
  EXPECT_EQ(write_content_ast_json(*t),
            R"({"type":"","children":[{"type":"element","tag_name":"a","properties":{"k":"first","k":"second"},"children":[]}]})");
}

TEST(AstJson, refuses_what_is_no_tree) {
  struct Case {
    const char* json;
    const char* error;  // message + position
  };
  // Columns are 1-based and point where the fault starts. The second type's value "b" starts at
  // column 20, and a missing field is reported at the object's opening brace, column 14 for the
  // first child. An integer type is refused directly under the root, though an element's children
  // accept 0 and 1.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"[]", "invalid type: a sequence, expected struct ContentAst at line 1 column 1"},
      {R"({"type":"root"})", "missing field `children` at line 1 column 1"},
      {R"({"children":[],"children":[]})", "duplicate field `children` at line 1 column 27"},
      {R"({"type":"a","type":"b","children":[]})", "duplicate field `type` at line 1 column 20"},
      {R"({"has_highlight":true,"has_highlight":true,"children":[]})",
       "duplicate field `has_highlight` at line 1 column 39"},
      {R"({"type":null,"children":[]})", "invalid type: null, expected a string at line 1 column 9"},
      {R"({"has_highlight":1,"children":[]})",
       "invalid type: integer `1`, expected a boolean at line 1 column 18"},
      {R"({"has_highlight":null,"children":[]})", "invalid type: null, expected a boolean at line 1 column 18"},
      {R"({"children":{}})", "invalid type: a map, expected a sequence at line 1 column 13"},
      {R"({"children":null})", "invalid type: null, expected a sequence at line 1 column 13"},
      {R"({"children":["x"]})",
       R"(invalid type: string "x", expected internally tagged enum ASTNode at line 1 column 14)"},
      {R"({"children":[{"value":"x"}]})", "missing field `type` at line 1 column 14"},
      {R"({"children":[{"type":"Element","tag_name":"p"}]})",
       "unknown variant `Element`, expected `element` or `text` at line 1 column 22"},
      {R"({"children":[{"type":"TEXT","value":"p"}]})",
       "unknown variant `TEXT`, expected `element` or `text` at line 1 column 22"},
      {R"({"children":[{"type":1,"value":"p"}]})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 22"},
      {R"({"children":[{"type":"text","type":"text","value":"p"}]})",
       "duplicate field `type` at line 1 column 36"},
      {R"({"children":[{"type":"text"}]})", "missing field `value` at line 1 column 14"},
      {R"({"children":[{"type":"text","value":"a","value":"b"}]})",
       "duplicate field `value` at line 1 column 49"},
      {R"({"children":[{"type":"text","value":null}]})", "invalid type: null, expected a string at line 1 column 37"},
      {R"({"children":[{"type":"element"}]})", "missing field `tag_name` at line 1 column 14"},
      {R"({"children":[{"type":"element","tag_name":"p","tag_name":"q"}]})",
       "duplicate field `tag_name` at line 1 column 58"},
      {R"({"children":[{"type":"element","tag_name":"a","properties":{"href":5}}]})",
       "invalid type: integer `5`, expected a string at line 1 column 68"},
      {R"({"children":[{"type":"element","tag_name":"a","properties":[]}]})",
       "invalid type: a sequence, expected a map at line 1 column 60"},
      {R"({"children":[{"type":"element","tag_name":"a","properties":{},"properties":{}}]})",
       "duplicate field `properties` at line 1 column 76"},
      {R"({"children":[{"type":"element","tag_name":"a","children":[],"children":[]}]})",
       "duplicate field `children` at line 1 column 72"},
      {R"({"children":[{"type":"element","tag_name":"a","children":"x"}]})",
       R"(invalid type: string "x", expected a sequence at line 1 column 58)"},
      // variant index below an element: only 0 and 1, only unsigned integers
      {R"({"children":[{"type":"element","tag_name":"p","children":[{"type":2}]}]})",
       "invalid value: integer `2`, expected variant index 0 <= i < 2 at line 1 column 67"},
      {R"({"children":[{"type":"element","tag_name":"p","children":[{"type":-1}]}]})",
       "invalid type: integer `-1`, expected variant identifier at line 1 column 67"},
      {R"({"children":[{"type":"element","tag_name":"p","children":[{"type":0.0}]}]})",
       "invalid type: floating point `0.0`, expected variant identifier at line 1 column 67"},
      {R"({"children":[{"type":"element","tag_name":"p","children":[{"type":true}]}]})",
       "invalid type: boolean `true`, expected variant identifier at line 1 column 67"},
      {R"({"children":[{"type":"element","tag_name":"p","children":[{"type":null}]}]})",
       "invalid type: null, expected variant identifier at line 1 column 67"},
      // after the value only JSON white space
      {"{\"children\":[]}\f", "trailing characters at line 1 column 16"},
      {R"({"children":[]} {})", "trailing characters at line 1 column 17"},
      {R"({"children":[]},)", "trailing characters at line 1 column 16"},
      {R"({"children":[],})", "trailing comma at line 1 column 16"},
      {R"({"children":[{"type":"text","value":"a"},]})", "trailing comma at line 1 column 42"},
      {"{\"children\":[{\"type\":\"text\",\"value\":\"a\x01\"}]}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 39"},
      {R"({"children":[{"type":"text","value":"\ud800"}]})",
       "lone leading surrogate in hex escape at line 1 column 38"},
      {R"({"children":[{"type":"text","value":"\x"}]})", "invalid escape at line 1 column 38"},
  };
  for (const auto& c : cases) {
    auto tree = read_content_ast_json(c.json);
    // Checked first because error() holds something only when reading failed.
    ASSERT_FALSE(tree) << c.json;
    EXPECT_EQ(tree.error().to_string(), c.error) << c.json;
  }
}

// Wraps one text node in depth nested divs and writes the tree out.
std::string nested_elements(int depth) {
  ContentAst tree;
  ASTNode node = tx("innermost");
  for (int i = 0; i < depth; ++i) node = el("div", {std::move(node)});
  tree.children.push_back(std::move(node));
  return write_content_ast_json(tree);
}

TEST(AstJson, reads_back_62_nested_elements_but_not_63) {
  // Nesting levels: the root object and its array make 2, each div an object plus its children
  // array makes 2 more, and the text node 1. So 62 divs give 2 + 124 + 1 = 127 levels, and 63 give
  // 129.
  EXPECT_TRUE(read_content_ast_json(nested_elements(62)));
  auto too_deep = read_content_ast_json(nested_elements(63));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");
  // 127 empty arrays inside the root read; the 128th level does not.
  auto arrays = [](int n) { return "{\"x\":" + std::string(n, '[') + std::string(n, ']') + ",\"children\":[]}"; };
  // The root object plus 126 arrays make 127 levels; 127 arrays make 128, one past what reads.
  EXPECT_TRUE(read_content_ast_json(arrays(126)));
  EXPECT_FALSE(read_content_ast_json(arrays(127)));
}

// Random trees of every shape the form allows, strings with escapes and
// non-ASCII text included, survive write-read-write unchanged.
TEST(AstJson, write_read_write_is_a_fixed_point) {
  // A fixed seed makes the 300 trees the same on every run.
  std::mt19937_64 rng(12345);
  // The pieces include characters the writer must escape, multi-byte UTF-8 and the empty string.
  const std::string pieces[] = {"", "a", "中文", "\"", "\\", "\n", "\x01", "/", "😀", " ", "\x7f", "é"};
  auto str = [&] {
    std::string s;
    for (int n = rng() % 4; n > 0; --n) s += pieces[rng() % std::size(pieces)];
    return s;
  };
  std::function<ASTNode(int)> node = [&](int depth) -> ASTNode {
    // Depth is capped at 8, and one node in three becomes text on its own, so trees stay small.
    if (depth >= 8 || rng() % 3 == 0) return tx(str());
    PropertyMap props;
    for (int n = rng() % 3; n > 0; --n) props.push_back(str(), str());
    std::vector<ASTNode> kids;
    for (int n = rng() % 4; n > 0; --n) kids.push_back(node(depth + 1));
    return el(str(), std::move(kids), std::move(props));
  };
  for (int i = 0; i < 300; ++i) {
    ContentAst tree{str(), rng() % 2 == 0, {}};
    for (int n = rng() % 5; n > 0; --n) tree.children.push_back(node(1));
    const std::string once = write_content_ast_json(tree);
    auto back = read_content_ast_json(once);
    ASSERT_TRUE(back) << once;
    EXPECT_EQ(*back, tree);
    // Writing the read tree again must give the same bytes, not just an equal tree.
    EXPECT_EQ(write_content_ast_json(*back), once);
  }
}

}  // namespace
}  // namespace orvel::common
