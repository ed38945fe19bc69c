// Bounds that protect the parser from hostile text: nesting depth, input
// that is not UTF-8, and work that grows with the length of the text and
// no faster.
#include <gtest/gtest.h>

#include <string>

#include "search/query-grammar/query_grammar.h"

namespace sorvik {
namespace {

std::string repeat(std::string_view unit, std::size_t times) {
  std::string s;
  s.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) s += unit;
  return s;
}

std::string nested(std::string_view open, std::string_view core, std::string_view close, std::size_t depth) {
  return repeat(open, depth) + std::string(core) + repeat(close, depth);
}

TEST(QueryGrammarLimits, nesting_beyond_the_bound_fails_without_recursing_further) {
  struct Case {
    std::string name;
    std::string open, core, close;
  };
  const Case cases[] = {
      {"brackets", "(", "a", ")"},
      {"field groups", "f:(", "a", ")"},
      {"NOT", "NOT ", "a", ""},
      {"signed brackets", "-(", "a", ")^2"},
      {"NOT and brackets", "NOT (", "a", ")"},
  };
  for (const auto& c : cases) {
    const std::size_t per_level = c.name == "NOT and brackets" ? 2 : 1;
    const std::size_t ok_depth = kMaxQueryNesting / per_level;
    EXPECT_TRUE(parse_user_query(nested(c.open, c.core, c.close, ok_depth)).has_value()) << c.name;
    const auto too_deep = parse_user_query(nested(c.open, c.core, c.close, ok_depth + 1));
    ASSERT_FALSE(too_deep.has_value()) << c.name;
    EXPECT_EQ(too_deep.error(), QuerySyntaxError::TooDeep) << c.name;
  }
  for (const std::string& text : {repeat("(", 100000), repeat("NOT ", 100000), repeat("a:(", 100000),
                                 nested("(", "a", ")", 100000)}) {
    const auto r = parse_user_query(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), QuerySyntaxError::TooDeep);
  }
}

TEST(QueryGrammarLimits, rejects_text_that_is_not_utf8) {
  for (const std::string& text : {std::string("a\xFF"), std::string("\"\xC3\""), std::string("a\\\xE4\xB8")}) {
    const auto r = parse_user_query(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), QuerySyntaxError::InvalidUtf8);
  }
}

// Work on a text of about `size` bytes made of the unit, repeated.
std::uint64_t steps_for(std::string_view unit, std::size_t size) {
  QueryParseStats stats;
  (void)parse_user_query(repeat(unit, size / unit.size()), &stats);
  return stats.steps;
}

TEST(QueryGrammarLimits, work_grows_linearly_with_the_text) {
  // Units chosen to provoke re-reading: field names that run across tabs,
  // unclosed quotes and regexes, long runs of operators and escapes, ranges
  // and sets that fail late, and text that parses.
  const std::string units[] = {
      "a\tb\t",       "a\t\t\t\t\t   ", "\"a ",        "'",        "/a ",         "a OR b AND ",
      "\\\\\\:",      "x:y:",           "[a TO b ",   "IN [a ",   "-+*^~:()",    "NOT a ",
      "a^2 \"b\"~3 ", "f:(a b) ",       "a\\ b:c\t", "*\t",      "\xE3\x80\x80", "t:IN [a b] n:[1 TO 2] ",
      "(a b) ",       "-5abc ",         "d:>=",       ">= < > ", "a AND NOT b ", "f\\\\:\\:",
  };
  constexpr std::size_t kUnitHalf = 64 * 1024;
  for (const auto& unit : units) {
    const std::uint64_t half = steps_for(unit, kUnitHalf);
    const std::uint64_t full = steps_for(unit, 2 * kUnitHalf);
    EXPECT_LE(full, 2 * half + 4096) << "unit: " << unit;
    EXPECT_LE(full, 64 * 2 * kUnitHalf) << "unit: " << unit;
  }
  // A megabyte of mixed special characters, built deterministically.
  constexpr std::size_t kHalf = 512 * 1024;
  const std::string specials = "+-^`:{}\"'[]()!\\*~/<>= \t\r\nANDORNOTINTOab5.";
  std::string mixed;
  std::uint32_t x = 12345;
  while (mixed.size() < 2 * kHalf) {
    x = x * 1103515245 + 12345;
    mixed.push_back(specials[(x >> 16) % specials.size()]);
  }
  QueryParseStats half_stats, full_stats;
  (void)parse_user_query(std::string_view(mixed).substr(0, kHalf), &half_stats);
  (void)parse_user_query(mixed, &full_stats);
  EXPECT_LE(full_stats.steps, 2 * half_stats.steps + 4096);
}

TEST(QueryGrammarLimits, nested_readings_of_one_text_are_not_repeated) {
  // `NOT` followed by a tab also begins a field name that ends at the same
  // colon, so each level offers two readings of everything after it; a
  // parser that re-read them would double its work per level.
  struct Case {
    std::string unit;
    std::string tail;
  };
  const Case cases[] = {
      {"NOT\tW:(", "a"},
      {"NOT\tW:(a ", "a"},
      {"NOT\tW:(", "\"" + repeat("x ", 2000)},
      {"NOT\rW:(a NOT\tW:(", "a \x7f"},
      {"NOT\n", "W:\"" + repeat("y", 4000)},
  };
  for (const auto& c : cases) {
    const std::string text = repeat(c.unit, 100) + c.tail;
    QueryParseStats stats;
    (void)parse_user_query(text, &stats);
    EXPECT_LE(stats.steps, 32 * text.size()) << "unit: " << c.unit;
  }
}

}  // namespace
}  // namespace sorvik
