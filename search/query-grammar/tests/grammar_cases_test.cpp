// Every documented example of the query text grammar and of the tree's
// normalisation, as one table: the text, the parsed tree's debug text (or
// why there is none), and the normalised tree where normalising changes it.
#include <gtest/gtest.h>

#include <string>

#include "search/query-grammar/normalize.h"
#include "search/query-grammar/query_grammar.h"

namespace sorvik {
namespace {

// Returned as the parsed text when parse_user_query reports an error; rows that expect it skip the
// normalised check, so their third field is never read.
constexpr const char* kFail = "<fail>";      // the text is not a query
// Returned when the parse succeeds but yields no tree; the normalised text is then that of an
// empty clause, which is why the blank-text rows expect "Clause []".
constexpr const char* kNoTree = "<no tree>";  // blank text

// One table row, where parsed holds either the debug text of the tree or one of the two markers
// above.
struct Case {
  std::string text;
  std::string parsed;
  std::string normalized = "";  // empty: normalising leaves the tree as parsed
};

// Returns the parsed tree's debug text and writes the normalised tree's debug text through the
// out-parameter. The result holds either an error or an optional tree, so failure and blank text
// are told apart here. On failure the out-parameter is left untouched.
std::string parse_text(const std::string& text, std::string* normalized) {
  auto r = parse_user_query(text);
  if (!r) return kFail;
  // Success without a tree: normalise an empty clause so that blank rows still have a normalised
  // text to compare.
  if (!*r) {
    *normalized = debug_text(normalize_user_ast(UserInputAst::clause({})));
    return kNoTree;
  }
  // The parsed text is taken before the tree is moved into normalize_user_ast, since the move may
  // leave the tree unusable for debug_text.
  const std::string parsed = debug_text(**r);
  *normalized = debug_text(normalize_user_ast(std::move(**r)));
  return parsed;
}

// Rows with a third entry are exactly those where normalising changes the tree. For example, "a a"
// loses its repeated pair, and "a NOT b" has its one-pair MustNot clause lifted into the outer
// clause, while "a +a" keeps both pairs because their occurs differ.
const Case kCases[] = {
    // Terms, signs and operators.
    {"a", "a"},
    {"+a", "a"},
    {"-a", "Clause [(MustNot, a)]"},
    {"NOT a", "Clause [(MustNot, a)]"},
    {"a b", "Clause [(none, a), (none, b)]"},
    {"a AND b", "Clause [(Must, a), (Must, b)]"},
    {"a OR b", "Clause [(Should, a), (Should, b)]"},
    {"a OR b AND c", "Clause [(Should, a), (Should, Clause [(Must, b), (Must, c)])]"},
    {"a AND b OR c", "Clause [(Should, Clause [(Must, a), (Must, b)]), (Should, c)]"},
    {"a b AND c", "Clause [(none, a), (Should, Clause [(Must, b), (Must, c)])]"},
    {"a AND -b", "Clause [(Must, a), (MustNot, b)]"},
    {"a OR -b", "Clause [(Should, a), (Should, Clause [(MustNot, b)])]"},
    {"a NOT b", "Clause [(none, a), (none, Clause [(MustNot, b)])]", "Clause [(none, a), (MustNot, b)]"},
    {"a and b", "Clause [(none, a), (none, and), (none, b)]"},
    {"a  AND  b", "Clause [(Must, a), (Must, b)]"},
    {"a b(c)", "Clause [(none, a), (none, b), (none, c)]"},
    {"a b\"c d\"", "Clause [(none, a), (none, b), (none, \"c d\")]"},
    {"-5", "Clause [(MustNot, 5)]"},
    {"NOT a^2", "Boost (Clause [(MustNot, a)], 2)"},
    {"-a^2", "Clause [(MustNot, Boost (a, 2))]"},
    // Boosts.
    {"(a b)^2", "Boost (Clause [(none, a), (none, b)], 2)"},
    {"a^1.0", "a"},
    {"a^0", "Boost (a, 0)"},
    {"a^007", "Boost (a, 7)"},
    {"a^2.5", "Boost (a, 2.5)"},
    // Fields and field groups.
    {"title:(a \"b c\" *)", "Clause [(none, title:a), (none, title:\"b c\"), (none, Exists(title))]"},
    {"title:\"b c\"~2", "title:\"b c\" ~2"},
    {"title : abc", "title:abc"},
    {"t\\:x:abc", "\"t:x\":abc"},
    {"a\\ b:c", "\"a b\":c"},
    {"price:-5.5", "price:-5.5"},
    {"t:\\-abc", "t:-abc"},
    // Suffixes.
    {"\"b c\"*", "\"b c\" *"},
    {"abc*", "abc*"},
    {"abc~2", "abc~2"},
    {"'a b'~4294967295", "'a b' ~4294967295"},
    // Match-all and existence.
    {"title:*", "Exists(title)"},
    {"*", "All"},
    {"(*)", "All"},
    {"t:*x", "t:*x"},
    {"t:*^2", "Boost (Exists(t), 2)"},
    {"*x", "*x"},
    {"*^2", "Boost (*, 2)"},
    // Ranges and sets.
    {"date:>=2024-01-01", "date:Range(Inclusive 2024-01-01, Unbounded)"},
    {"n:[1 TO 5}", "n:Range(Inclusive 1, Exclusive 5)"},
    {"n:{* TO 5]", "n:Range(Unbounded, Inclusive 5)"},
    {"d:[2024-01-01T00:00:00Z TO *]", "d:Range(Inclusive \"2024-01-01T00:00:00Z\", Unbounded)"},
    {"d:\"2024-01-01T00:00:00Z\"", "d:\"2024-01-01T00:00:00Z\""},
    {"d:>*", "d:Range(Exclusive *, Unbounded)"},
    {"t:IN [a \"b c\" -1]", "t:Set[a, \"b c\", -1]"},
    {"t:IN []", "t:Set[]"},
    {"t:IN [ ]", "t:Set[]"},
    // Regular expressions.
    {"t:/ab\\/c/", "t:Regex(ab/c)"},
    {"/ab/x", "/ab/x"},
    {"//", "//"},
    // Escapes and quoted texts.
    {"a\\ b", "`a b`"},
    {"a\\:b", "`a:b`"},
    {"a\\*b", "`a\\\\*b`"},
    {"\"a\nb\"", "\"a\\nb\""},
    {"\"a\\\"b\"", "\"a\\\"b\""},
    {"'a\\nb'", "'anb'"},
    // Blank text.
    {"", kNoTree, "Clause []"},
    {"   ", kNoTree, "Clause []"},
    {" \t\r\n", kNoTree, "Clause []"},
    // Normalisation.
    {"a a", "Clause [(none, a), (none, a)]", "Clause [(none, a)]"},
    {"a +a", "Clause [(none, a), (Must, a)]"},
    {"-a -a", "Clause [(MustNot, a), (MustNot, a)]", "Clause [(MustNot, a)]"},
    {"a OR a", "Clause [(Should, a), (Should, a)]", "Clause [(Should, a)]"},
    {"a AND NOT b", "Clause [(Must, a), (Must, Clause [(MustNot, b)])]"},
    {"x (a a)", "Clause [(none, x), (none, Clause [(none, a), (none, a)])]", "Clause [(none, x), (none, a)]"},
    {"a (a a)", "Clause [(none, a), (none, Clause [(none, a), (none, a)])]", "Clause [(none, a), (none, a)]"},
    {"a^2 a^2", "Clause [(none, Boost (a, 2)), (none, Boost (a, 2))]", "Clause [(none, Boost (a, 2))]"},
    {"a^2 a^3", "Clause [(none, Boost (a, 2)), (none, Boost (a, 3))]"},
    {"(a a)^2", "Boost (Clause [(none, a), (none, a)], 2)"},
    {"x (a a)^2", "Clause [(none, x), (none, Boost (Clause [(none, a), (none, a)], 2))]"},
    // Failures.
    {"(a", kFail},
    {"a)", kFail},
    {"\"a", kFail},
    {"'a", kFail},
    {"n:[1 TO 5", kFail},
    {"t:IN [a", kFail},
    {"()", kFail},
    {"t:()", kFail},
    {"AND a", kFail},
    {"a OR", kFail},
    {"a AND(b)", kFail},
    {"a AND\tb", kFail},
    {"a AND OR b", kFail},
    {"NOT(a)", kFail},
    {"a NOT", kFail},
    {"NOT", kFail},
    {"a^", kFail},
    {"a^2.", kFail},
    {"\"a\"~", kFail},
    {"\"a\"~x", kFail},
    {"\"a\"~4294967296", kFail},
    {"n:-5~", kFail},
    {"a(b)", kFail},
    {"(a)(b)", kFail},
    {"a:b:c", kFail},
    {"price:-abc", kFail},
    {"price:-5abc", kFail},
    {"a\\", kFail},
    {"a\u3000b", kFail},
    {"a\u00A0b", kFail},
    {"d:2024-01-01T00:00:00Z", kFail},
    {"n:[-5abc TO 1]", kFail},
    {"t:IN [a ]", kFail},
    {"t:IN[a]", kFail},
    {"t:-abc", kFail},
};

// Each row is checked independently, and every failure message names the text so that a single
// broken row can be found among many.
TEST(QueryGrammar, documented_examples) {
  for (const auto& c : kCases) {
    std::string normalized;
    EXPECT_EQ(parse_text(c.text, &normalized), c.parsed) << "text: " << c.text;
    // Failed parses produce no normalised text, so normalized keeps its empty default and
    // comparing it would be meaningless.
    if (c.parsed != kFail) {
      // An empty expectation stands for "same as parsed". For "a +a" the expected normalised text
      // is therefore "Clause [(none, a), (Must, a)]", unchanged.
      EXPECT_EQ(normalized, c.normalized.empty() ? c.parsed : c.normalized) << "text: " << c.text;
    }
  }
}

}  // namespace
}  // namespace sorvik
