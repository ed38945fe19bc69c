/*
 * Checks the query tree's value semantics and the helpers that act on it. Equality and hash_value
 * must agree on values: two NaN boosts, or 0.0 and -0.0, count as the same, while quote style,
 * field presence, bound kind and occur all count as differences. A copy must be deep, so changing
 * a nested literal leaves the original intact. The file also covers apply_group_field,
 * set_leaf_field, debug_text quoting, and how normalize_user_ast drops repeated pairs. Small
 * helpers build bare literals, ranges on field "n", and pair lists with no occur.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "search/query-grammar/normalize.h"
#include "search/query-grammar/user_input_ast.h"

namespace sorvik {
namespace {

// Builds a literal with no slop and no prefix; the field is absent unless one is given.
UserInputAst word(std::string phrase, std::optional<std::string> field = std::nullopt,
                  QuoteStyle style = QuoteStyle::Bare) {
  return UserInputAst::literal(InputLiteral{std::move(field), std::move(phrase), style, 0, false});
}

// Every range built here sits on field "n", so only the bounds vary between cases.
UserInputAst range(InputBound lower, InputBound upper) {
  return UserInputAst::leaf(InputLeaf{InputLeaf::Range{"n", std::move(lower), std::move(upper)}});
}

// Every pair gets an absent occur, which debug_text prints as "none".
std::vector<ClausePair> pairs_of(std::vector<UserInputAst> nodes) {
  std::vector<ClausePair> pairs;
  for (auto& n : nodes) pairs.push_back({std::nullopt, std::move(n)});
  return pairs;
}

// Checks both equality and hash together, because values that compare equal must also hash the
// same.
void expect_same(const UserInputAst& a, const UserInputAst& b) {
  EXPECT_EQ(a, b) << debug_text(a) << " vs " << debug_text(b);
  EXPECT_EQ(hash_value(a), hash_value(b)) << debug_text(a);
}

TEST(UserInputAst, equality_and_hashing_follow_the_values) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  expect_same(UserInputAst::clause({}), UserInputAst::clause({}));
  // NaN never equals NaN as a double, yet two boosts with NaN factors of either sign must compare
  // and hash as equal.
  expect_same(UserInputAst::boost(word("a"), nan), UserInputAst::boost(word("a"), -nan));
  expect_same(UserInputAst::boost(word("a"), 0.0), UserInputAst::boost(word("a"), -0.0));

  struct Differ {
    UserInputAst a, b;
  };
  // Pairs that must compare unequal. Quote style matters even for an empty phrase, an absent field
  // differs from an empty field name, and an empty clause differs from All.
  Differ differ[] = {
      {UserInputAst::boost(word("a"), 2), UserInputAst::boost(word("a"), 2.5)},
      {word("", std::nullopt, QuoteStyle::Double), word("", std::nullopt, QuoteStyle::Single)},
      {word("a"), word("a", "")},  // absent field against the empty name
      {range(InputBound::inclusive("1"), InputBound::unbounded()),
       range(InputBound::exclusive("1"), InputBound::unbounded())},
      {UserInputAst::clause(pairs_of({})), UserInputAst::leaf(InputLeaf{InputLeaf::All{}})},
  };
  // Only inequality is asserted here; unequal values are allowed to share a hash.
  for (const auto& d : differ) EXPECT_NE(d.a, d.b) << debug_text(d.a) << " vs " << debug_text(d.b);

  // The occur of a pair counts, and absent is a state of its own.
  std::vector<ClausePair> none, should;
  none.push_back({std::nullopt, word("a")});
  should.push_back({Occur::Should, word("a")});
  // An absent occur is a distinct state, not a synonym for Should.
  EXPECT_NE(UserInputAst::clause(std::move(none)), UserInputAst::clause(std::move(should)));
}

TEST(UserInputAst, deep_copy_is_equal_and_independent) {
  std::vector<ClausePair> pairs;
  pairs.push_back({Occur::Must, UserInputAst::boost(word("a", "t"), 3)});
  pairs.push_back({std::nullopt, range(InputBound::inclusive("1"), InputBound::exclusive("5"))});
  UserInputAst original = UserInputAst::clause(std::move(pairs));
  // Copying the tree must duplicate nested nodes, so that the mutation below reaches only the
  // copy.
  UserInputAst copy = original;
  expect_same(copy, original);
  // Walks clause, then pair 0, then the boost, then the leaf's variant, and edits the literal
  // inside the copy only.
  std::get<InputLiteral>(std::get<InputLeaf>(copy.as_clause()->pairs[0].node.as_boost()->node->node).kind).phrase =
      "b";
  EXPECT_NE(copy, original);
  // The original still prints "a", which proves it shares no literal with the copy.
  EXPECT_EQ(debug_text(original), "Clause [(Must, Boost (t:a, 3)), (none, n:Range(Inclusive 1, Exclusive 5))]");
}

// The group field fills the field only on leaves that have none, through boosts and nested
// clauses. So All becomes Exists(a), while b:y and Exists(e) keep their own fields.
TEST(UserInputAst, group_field_reaches_every_leaf_without_one) {
  std::vector<ClausePair> pairs;
  pairs.push_back({std::nullopt, UserInputAst::leaf(InputLeaf{InputLeaf::All{}})});
  pairs.push_back({std::nullopt, word("x")});
  pairs.push_back({std::nullopt, word("y", "b")});
  std::vector<ClausePair> deeper;
  deeper.push_back({Occur::MustNot, UserInputAst::boost(word("z"), 2)});
  deeper.push_back({std::nullopt, UserInputAst::leaf(InputLeaf{InputLeaf::Exists{"e"}})});
  deeper.push_back(
      {std::nullopt, UserInputAst::leaf(InputLeaf{InputLeaf::Set{std::nullopt, {"s"}}})});
  deeper.push_back(
      {std::nullopt, UserInputAst::leaf(InputLeaf{InputLeaf::Regex{std::nullopt, "r.*"}})});
  pairs.push_back({std::nullopt, UserInputAst::clause(std::move(deeper))});
  UserInputAst tree = UserInputAst::clause(std::move(pairs));
  apply_group_field(tree, "a");
  EXPECT_EQ(debug_text(tree),
            "Clause [(none, Exists(a)), (none, a:x), (none, b:y), (none, Clause [(MustNot, Boost (a:z, 2)), "
            "(none, Exists(e)), (none, a:Set[s]), (none, a:Regex(r.*))])]");
}

TEST(UserInputAst, set_leaf_field_replaces_or_clears) {
  // Passing nullopt clears the field, and passing a name replaces it; on an Exists leaf the name
  // becomes its field.
  InputLeaf lit{InputLiteral{"old", "v", QuoteStyle::Bare, 0, false}};
  set_leaf_field(lit, std::nullopt);
  EXPECT_EQ(debug_text(lit), "v");
  set_leaf_field(lit, "new");
  EXPECT_EQ(debug_text(lit), "new:v");
  InputLeaf exists{InputLeaf::Exists{}};
  set_leaf_field(exists, "f");
  EXPECT_EQ(debug_text(exists), "Exists(f)");
}

// Bare words that read as keywords, such as "All", or that contain backticks, tabs or wide spaces,
// are printed in backticks, while CJK text stays plain.
TEST(UserInputAst, debug_text_quotes_what_is_not_plain) {
  struct Case {
    UserInputAst node;
    std::string text;
  };
  const Case cases[] = {
      {word("All"), "`All`"},
      {UserInputAst::leaf(InputLeaf{InputLeaf::All{}}), "All"},
      {word("a`b\tc"), "`a\\`b\\tc`"},
      {word("中文"), "中文"},
      {word("a\u3000b"), "`a\u3000b`"},
      {word("it's", "f g", QuoteStyle::Single), "\"f g\":'it\\'s'"},
      {word("", std::nullopt, QuoteStyle::Double), "\"\""},
      {UserInputAst::boost(word("a"), 0.1), "Boost (a, 0.1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.node), c.text);
}

// Repeats are found by structural equality, so NaN boosts merge and 0.0 merges with -0.0, keeping
// the first one, which prints as 0. The 'a' and "a" pairs stay apart, the second Should 'a' is
// dropped, and first-seen order is kept.
TEST(NormalizeUserAst, removes_repeats_by_structural_equality) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<ClausePair> pairs;
  pairs.push_back({std::nullopt, UserInputAst::boost(word("a"), nan)});
  pairs.push_back({std::nullopt, UserInputAst::boost(word("a"), nan)});
  pairs.push_back({std::nullopt, UserInputAst::boost(word("a"), 0.0)});
  pairs.push_back({std::nullopt, UserInputAst::boost(word("a"), -0.0)});
  pairs.push_back({Occur::Should, word("a", std::nullopt, QuoteStyle::Single)});
  pairs.push_back({Occur::Should, word("a", std::nullopt, QuoteStyle::Double)});
  pairs.push_back({Occur::Should, word("a", std::nullopt, QuoteStyle::Single)});
  const auto normalized = normalize_user_ast(UserInputAst::clause(std::move(pairs)));
  EXPECT_EQ(debug_text(normalized), "Clause [(none, Boost (a, nan)), (none, Boost (a, 0)), (Should, 'a'), (Should, \"a\")]");
}

// A top-level leaf comes back equal. So does a boost whose inner clause repeats "a", since
// normalising does not dedupe inside that boost.
TEST(NormalizeUserAst, leaves_and_boosts_at_the_top_stay) {
  const UserInputAst leaf = word("a");
  EXPECT_EQ(normalize_user_ast(leaf), leaf);
  std::vector<ClausePair> inner;
  inner.push_back({std::nullopt, word("a")});
  inner.push_back({std::nullopt, word("a")});
  const UserInputAst boost = UserInputAst::boost(UserInputAst::clause(std::move(inner)), 2);
  EXPECT_EQ(normalize_user_ast(boost), boost);
  // A top-level clause left with one pair is still a clause; one that holds
  // a one-pair clause without an occur has it lifted.
  std::vector<ClausePair> one;
  // The empty inner clause survives as a pair, while the one-pair clause holding b without an
  // occur is replaced by b itself.
  one.push_back({std::nullopt, UserInputAst::clause(pairs_of({}))});
  std::vector<ClausePair> nested;
  nested.push_back({std::nullopt, word("b")});
  one.push_back({std::nullopt, UserInputAst::clause(std::move(nested))});
  EXPECT_EQ(debug_text(normalize_user_ast(UserInputAst::clause(std::move(one)))),
            "Clause [(none, Clause []), (none, b)]");
}

}  // namespace
}  // namespace sorvik
