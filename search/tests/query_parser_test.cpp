// Every documented example and failure of the query parser, as one table:
// the text, the parser's settings, and the simplified logical tree's debug
// text or the display text of the error answered.
#include <gtest/gtest.h>

#include <string>

#include "search/tests/query_parser_fixture.h"

namespace sorvik::testing {
namespace {

enum class Setup {
  Plain,        // default field title
  Conjunction,  // title, a clause without occur means Must
  TitleAndN,    // default fields title and n
  TitleAndU,
  UAndB,
  NoDefaults,
  Regexes,      // title, regular expressions allowed
  TitleBoost2,  // title, title boosted by 2
  TitleBoost1,  // title, title "boosted" by 1
  JsonDefault,  // default fields title and attrs
  TitleFuzzy,   // title, terms of title fuzzy at distance 1, transpositions cost one
};

QueryParser parser_for(Setup setup) {
  switch (setup) {
    case Setup::Plain: return query_parser();
    case Setup::Conjunction: {
      auto p = query_parser();
      p.set_conjunction_by_default();
      return p;
    }
    case Setup::TitleAndN: return query_parser({kTitle, kN});
    case Setup::TitleAndU: return query_parser({kTitle, kU});
    case Setup::UAndB: return query_parser({kU, kB});
    case Setup::NoDefaults: return query_parser({});
    case Setup::Regexes: {
      auto p = query_parser();
      p.allow_regexes();
      return p;
    }
    case Setup::TitleBoost2: {
      auto p = query_parser();
      p.set_field_boost(Field{kTitle}, 2.0F);
      return p;
    }
    case Setup::TitleBoost1: {
      auto p = query_parser();
      p.set_field_boost(Field{kTitle}, 1.0F);
      return p;
    }
    case Setup::JsonDefault: return query_parser({kTitle, kAttrs});
    case Setup::TitleFuzzy: {
      auto p = query_parser();
      p.set_field_fuzzy(Field{kTitle}, false, 1, true);
      return p;
    }
  }
  return query_parser();
}

struct Case {
  std::string text;
  std::string expected;  // the tree's debug text, or "error: " and the display text
  Setup setup = Setup::Plain;
};

std::string parse(const Case& c) {
  auto r = parser_for(c.setup).parse_logical_ast(c.text);
  if (!r) return "error: " + r.error().display();
  return debug_text(*r);
}

std::string T(std::string_view text) { return str_term(kTitle, text); }
std::string N(std::string_view v) { return typed_term(kN, "I64", v); }
std::string J(std::string_view path, std::string_view leaf) {
  return "Term(field=10, type=Json, path=" + std::string(path) + ", type=" + std::string(leaf) + ")";
}
std::string err(std::string_view display) { return "error: " + std::string(display); }
std::string should(const std::string& a, const std::string& b) {
  return "Clause [(Should, " + a + "), (Should, " + b + ")]";
}

const std::string kOnlyExcluding = err("Invalid query: Only excluding terms given");

TEST(QueryParserCases, every_example_and_failure) {
  using namespace std::string_literals;
  const Case cases[] = {
      // Blank text is the empty query.
      {"", "Clause []"},
      {" \t\r\n ", "Clause []"},
      {"a", T("a")},
      {"A", T("a")},
      // Absent occurs.
      {"a b", should(T("a"), T("b"))},
      {"a b", "Clause [(Must, " + T("a") + "), (Must, " + T("b") + ")]", Setup::Conjunction},
      {"a OR b", should(T("a"), T("b"))},
      {"a AND b", "Clause [(Must, " + T("a") + "), (Must, " + T("b") + ")]"},
      {"a NOT b", "Clause [(Should, " + T("a") + "), (MustNot, " + T("b") + ")]"},
      // The all-excluding rule, reported after every other error.
      {"-a", kOnlyExcluding},
      {"NOT a", kOnlyExcluding},
      {"a -b", "Clause [(Should, " + T("a") + "), (MustNot, " + T("b") + ")]"},
      {"-a -b", kOnlyExcluding},
      {"-a x:1", err("Field does not exist: 'x'")},
      {"title:[* TO *]", "Clause []"},
      {"title:[* TO *] -b", kOnlyExcluding},
      {"x:1 stored_only:2", err("Field does not exist: 'x'")},
      {"stored_only:2 x:1", err("The field 'stored_only' is not declared as indexed")},
      {"u:abc x:1", err("Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'")},
      // Boosts: 32-bit factors, none near 1.
      {"a^1.00000001", T("a")},
      {"a^2", "Boost (" + T("a") + ", 2)"},
      {"a^0.5 b", "Clause [(Should, Boost (" + T("a") + ", 0.5)), (Should, " + T("b") + ")]"},
      {"(a b)^3", "Boost (Clause [(Should, " + T("a") + "), (Should, " + T("b") + ")], 3)"},
      // Simplification splices only Should/Must clauses of the same occur.
      {"+(+a +b) +c", "Clause [(Must, " + T("a") + "), (Must, " + T("b") + "), (Must, " + T("c") + ")]"},
      {"+(a OR b) +c", "Clause [(Must, " + should(T("a"), T("b")) + "), (Must, " + T("c") + ")]"},
      {"-(-a) b", "Clause [(MustNot, Clause [(MustNot, " + T("a") + ")]), (Should, " + T("b") + ")]"},
      {"(a b) c", "Clause [(Should, " + T("a") + "), (Should, " + T("b") + "), (Should, " + T("c") + ")]"},
      // Default fields: one success is enough, all failures report the first.
      {"abc", T("abc"), Setup::TitleAndN},
      {"12", should(T("12"), N("12")), Setup::TitleAndN},
      {"abc", T("abc"), Setup::TitleAndU},
      {"abc", err("Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'"), Setup::UAndB},
      {"abc", err("No default field declared and no field specified in query"), Setup::NoDefaults},
      {"title:abc", T("abc"), Setup::NoDefaults},
      // Field boosts wrap each literal of their field.
      {"a", "Boost (" + T("a") + ", 2)", Setup::TitleBoost2},
      {"a", T("a"), Setup::TitleBoost1},
      // Text values: terms, phrases, prefixes, nothing.
      {"title:\"!!!\"", "Clause []"},
      {"title:\"a b c\"~2", "Phrase [(0, " + T("a") + "), (1, " + T("b") + "), (2, " + T("c") + ")] ~2"},
      {"title:\"a b\"*", "Phrase [(0, " + T("a") + "), (1, " + T("b") + ")] *"},
      {"body:\"a b c\"", err("The field 'body' does not have positions indexed")},
      {"title:\"abc\"*",
       err("The phrase '\"abc\"' does not produce at least two terms using the tokenizer '\"default\"'")},
      {"odd:abc", err("The tokenizer '\"nope\"' for the field '\"odd\"' is unknown")},
      {"stored_only:abc", err("The field 'stored_only' is not declared as indexed")},
      {"fast_n:5", err("The field 'fast_n' is not declared as indexed")},
      {"n.sub:1", err("Field does not exist: 'n.sub'")},
      // Unknown names fall into JSON default fields as paths.
      {"color:red", J("color", "Str, \"red\""), Setup::JsonDefault},
      {"attrs.color:red", J("color", "Str, \"red\"")},
      {"attrs.n:5", should(J("n", "I64, 5"), J("n", "Str, \"5\""))},
      // Inside JSON the leaf's slop is not used.
      {"attrs.k:\"a b\"~3", "Phrase [(0, " + J("k", "Str, \"a\"") + "), (1, " + J("k", "Str, \"b\"") + ")]"},
      {"plain_json.k:\"a b\"", err("The field 'plain_json' does not have positions indexed")},
      // A path holding 0x00 names no key: the index never holds one.
      {"attrs.a\0b:1"s, err("Field does not exist: 'attrs.a\0b'"s)},
      {"\0:red"s, err("Field does not exist: 'attrs.\0'"s), Setup::JsonDefault},
      {"attrs.\0:[1 TO 2]"s, err("Field does not exist: 'attrs.\0'"s)},
      {"attrs.\0:IN [1]"s, err("Field does not exist: 'attrs.\0'"s)},
      // Ranges.
      {"n:[1 TO 5}", "Range(Included " + N("1") + ", Excluded " + N("5") + ")"},
      {"n:>=3", "Range(Included " + N("3") + ", Unbounded)"},
      {"n:>*", "Clause []"},
      {"n:[abc TO 5]", err("Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'")},
      {"[1 TO 2]", err("Unsupported query: Range query need to target a specific field.")},
      {"x:[1 TO 2]", err("Field does not exist: 'x'")},
      {"n.sub:[1 TO 2]", err("Unsupported query: Json path is not supported for field \"n\"")},
      {"stored_only:[a TO b]", err("The field 'stored_only' is not declared as indexed")},
      {"fast_n:[1 TO 5]", "Range(Included " + typed_term(kFastN, "I64", "1") + ", Included " +
                              typed_term(kFastN, "I64", "5") + ")"},
      {"title:[a TO b-c]", err("Unsupported query: Range query boundary cannot have multiple tokens: \"b-c\" [[" +
                                   T("b") + ", " + T("c") + "]].")},
      {"title:[a TO !]", err("Unsupported query: Range query boundary cannot have multiple tokens: \"!\" [[]].")},
      {"odd:[a TO b]", err("The tokenizer '\"nope\"' for the field '\"odd\"' is unknown")},
      // Sets.
      {"title:IN [a b]", "Set [" + T("a") + ", " + T("b") + "]"},
      {"title:IN []", "Set []"},
      {"title:IN [a \"b c\"]", err("Unsupported query: Range query boundary cannot have multiple tokens: \"b c\" [[" +
                                   T("b") + ", " + T("c") + "]].")},
      {"IN [a]", err("Unsupported query: Range query need to target a specific field.")},
      {"x:IN [a]", err("Field does not exist: 'x'")},
      // Existence tests are refused; match-all is a leaf.
      {"title:*", err("Unsupported query: Exists queries (a field followed by *) are not supported.")},
      {"*", "All"},
      // Regular expressions, checked in order.
      {"title:/ab/", err("Unsupported query: Regex queries are not allowed.")},
      {"/ab/", err("Unsupported query: Regex query need to target a specific field."), Setup::Regexes},
      {"x:/ab/", err("Field does not exist: 'x'"), Setup::Regexes},
      {"attrs.k:/ab/", err("Unsupported query: Regex query does not support json paths."), Setup::Regexes},
      {"n:/ab/", err("Unsupported query: Regex query only supported on text fields"), Setup::Regexes},
      {"title:/ab/", "Regex(Field(0), \"ab\")", Setup::Regexes},
      {"title:/a(/", err("Unsupported query: Invalid regex: unclosed group"), Setup::Regexes},
      // The grammar's failures carry the whole text.
      {"a AND", err("Syntax Error: a AND")},
      {"title:(", err("Syntax Error: title:(")},
      // Typed values (more in the per-type tables).
      {"b:yes", err("Expected a bool value: 'ParseBoolError'")},
      {"ip:1.2.3", err("The ip field is malformed: invalid IP address syntax")},
      {"f:abc", err("Expected a valid 64-bit float: 'ParseFloatError { kind: Invalid }'")},
      {"d:2024", err("The date field has an invalid format")},
      {"cat:abc", err("The facet field is malformed: Failed to parse the facet string: 'abc'")},
      {"bytes:YQ", err("Expected base64: 'InvalidPadding'")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace sorvik::testing

namespace sorvik::testing {
namespace {

// Nesting is refused by the grammar before the parser's recursion follows
// it; what ordinary queries nest parses.
TEST(QueryParserCases, deep_nesting_is_a_syntax_error_before_any_recursion) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '(') + "a" + std::string(depth, ')'); };
  const QueryParser parser = query_parser();
  EXPECT_TRUE(parser.parse_logical_ast(nested(100)).has_value());
  const std::string deep = nested(10000);
  auto r = parser.parse_logical_ast(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Syntax Error: " + deep);
}

}  // namespace
}  // namespace sorvik::testing

namespace sorvik::testing {
namespace {

// The query objects a text becomes: their debug text, or the error.
TEST(QueryParserCases, texts_become_query_objects) {
  const std::string ta = "TermQuery(" + T("a") + ")";
  const std::string tb = "TermQuery(" + T("b") + ")";
  const Case cases[] = {
      {"", "EmptyQuery"},
      {"title:[* TO *]", "EmptyQuery"},
      {"a", ta},
      {"a b", "BooleanQuery { subqueries: [(Should, " + ta + "), (Should, " + tb + ")], minimum_number_should_match: 1 }"},
      {"a b", "BooleanQuery { subqueries: [(Must, " + ta + "), (Must, " + tb + ")], minimum_number_should_match: 0 }",
       testing::Setup::Conjunction},
      {"a -b", "BooleanQuery { subqueries: [(Should, " + ta + "), (MustNot, " + tb + ")], minimum_number_should_match: 0 }"},
      {"a^2", "Boost(query=" + ta + ", boost=2)"},
      {"*", "AllQuery"},
      {"title:\"a b\"~1",
       "PhraseQuery { field: Field(0), phrase_terms: [(0, " + T("a") + "), (1, " + T("b") + ")], slop: 1 }"},
      {"title:\"a b\"*", "PhrasePrefixQuery { field: Field(0), phrase_terms: [(0, " + T("a") + ")], prefix: (1, " +
                             T("b") + "), max_expansions: 50 }"},
      {"a title:[* TO *]", "BooleanQuery { subqueries: [(Should, " + ta + ")], minimum_number_should_match: 1 }"},
      {"n:[1 TO 5]", "RangeQuery { bounds: BoundsRange { lower_bound: Included(Term(field=2, type=I64, 1)), "
                     "upper_bound: Included(Term(field=2, type=I64, 5)) } }"},
      {"title:IN [b a b]", "TermSetQuery { terms_map: {Field(0): [" + T("a") + ", " + T("b") + "]} }"},
      {"title:/a/",
       "RegexQuery { regex: Regex(\"a\")\n000 RANGE 61-61\n001 Match\n------------\n000  [0]\n000   61 => 1\n"
       "001* [1]\n, field: Field(0) }",
       testing::Setup::Regexes},
      {"a", "FuzzyTermQuery { term: " + T("a") + ", distance: 1, transposition_cost_one: true, prefix: false }",
       testing::Setup::TitleFuzzy},
  };
  for (const auto& c : cases) {
    auto q = parser_for(c.setup).parse_query(c.text);
    EXPECT_EQ(q ? (*q)->debug() : "error: " + q.error().display(), c.expected) << c.text;
  }
}

// A clause left with nothing but a MustNot over nothing is no query at all.
TEST(QueryParserCases, trimming_leaves_the_empty_query) {
  std::vector<LogicalPair> inner;
  inner.emplace_back(Occur::MustNot, LogicalAst::clause());
  auto q = query_parser().convert_to_query(LogicalAst::clause(std::move(inner)));
  ASSERT_TRUE(q);
  EXPECT_EQ((*q)->debug(), "EmptyQuery");
}

}  // namespace
}  // namespace sorvik::testing
