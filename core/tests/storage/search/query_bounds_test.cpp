/*
 * A table test of query_bounds_refusal, which returns nothing for a query it will answer and
 * otherwise the refusal text naming the bound and the measured count. The cases hold the bounds at
 * 500 characters and 100 words. Length counts characters, not UTF-8 bytes, and an invalid byte
 * counts as one character. An OR between terms counts as a word too: 51 terms joined by 50 ORs
 * make 101.
 */
#include "core/src/storage/search/query_bounds.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvel::core::storage::search {
namespace {

// Joins n copies with sep between them: ("a", 3, "-") gives "a-a-a", and n of 0 gives an empty
// string.
std::string repeat(std::string_view piece, std::size_t n, std::string_view sep = "") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += sep;
    out += piece;
  }
  return out;
}

// Each family of costly request at its bound (answered) and one past it
// (refused with the text that names the bound), beside what people type.
TEST(QueryBounds, refuses_each_costly_family_past_its_bound_and_nothing_a_person_types) {
  struct Case {
    std::string name;
    std::string query;
    std::optional<std::string> refusal;
  };
  // Lengths include spaces and quotes: 498 characters between two quotes make 500; 300, a space
  // and 200 make 501; 33 runs of 30 with 32 spaces make 1022. A hundred and one two-character
  // words make 302 characters, so only their count refuses them.
  const std::vector<Case> cases = {
      {"empty", "", std::nullopt},
      {"a typed sentence", "今天天气不错 手机 电脑 \"中文内容\" title:苹果 -香蕉 alpha OR beta", std::nullopt},
      {"a pasted paragraph of 495 characters, one word", repeat("今天天气不错，苹果手机很好用。", 33), std::nullopt},
      {"a typed question of a hundred words", repeat("why", 100, " "), std::nullopt},
      {"one word at the bound", repeat("的", 500), std::nullopt},
      {"one word past the bound", repeat("的", 501), "搜索内容过长：501 个字符，最多 500 个"},
      {"a word of 20,000 characters", repeat("a", 20000), "搜索内容过长：20000 个字符，最多 500 个"},
      {"a phrase at the length bound", "\"" + repeat("的", 498) + "\"", std::nullopt},
      {"a phrase of spaced words", "\"" + repeat("的的", 99, " ") + "\"", std::nullopt},
      {"an open quote makes no phrase", "\"" + repeat("的的的", 90, " "), std::nullopt},
      {"words at the bound", repeat("天气", 100, " "), std::nullopt},
      {"words past the bound", repeat("天气", 101, " "), "搜索词过多：101 个，最多 100 个"},
      {"terms joined by OR at the bound", repeat("w1", 50, " OR "), std::nullopt},
      {"terms joined by OR past the bound", repeat("w1", 51, " OR "), "搜索词过多：101 个，最多 100 个"},
      {"many short words are refused by their number", repeat("的", 130, " "), "搜索词过多：130 个，最多 100 个"},
      {"length at the bound (1,500 bytes)", repeat("的", 300) + " " + repeat("的", 199), std::nullopt},
      {"length past the bound", repeat("的", 300) + " " + repeat("的", 200), "搜索内容过长：501 个字符，最多 500 个"},
      {"CJK length counts characters, not bytes", repeat(repeat("的", 30), 33, " "),
       "搜索内容过长：1022 个字符，最多 500 个"},
      {"white space of every kind separates", repeat("的", 240) + "\u3000" + repeat("的", 240), std::nullopt},
      {"bad UTF-8 counts one character a sequence", std::string(500, '\xff'), std::nullopt},
      {"bad UTF-8 past the length bound", std::string(501, '\xff'), "搜索内容过长：501 个字符，最多 500 个"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(query_bounds_refusal(c.query), c.refusal) << c.name;
  }
}

}  // namespace
}  // namespace orvel::core::storage::search
