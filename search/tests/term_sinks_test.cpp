/*
 * Checks the three query term sinks fed from one pre-tokenized stream: plain text terms,
 * positioned text terms and JSON path terms, each built from a field, a type byte and the token
 * text.
 */
#include <gtest/gtest.h>

#include "search/src/query/term_sinks.h"
#include "search/src/schema/token_stream.h"

namespace sorvik {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }
Bytes bytes_of(const Term& t) { return {t.as_bytes().begin(), t.as_bytes().end()}; }

// hello at 0 and world at 2: the analyzer dropped the token at 1.
PreTokenizedTokenStream query_tokens() {
  return PreTokenizedTokenStream(PreTokenizedString{"hello world", {{0, 5, 0, "hello", 1}, {13, 18, 2, "world", 1}}});
}

TEST(TermSinks, text_terms_are_s_and_the_token_text) {
  std::vector<Term> terms{Term::for_str(Field{9}, "kept")};
  // term_sink appends after what the vector already holds, so the term for field 9 stays first and
  // the two tokens land at indexes 1 and 2.
  query_tokens().process(term_sink(Field{3}, terms));
  ASSERT_EQ(terms.size(), 3u);
  EXPECT_EQ(terms[1].field(), Field{3});
  EXPECT_EQ(bytes_of(terms[1]), bytes("shello"));
  EXPECT_EQ(bytes_of(terms[2]), bytes("sworld"));
}

TEST(TermSinks, positioned_terms_keep_the_stream_positions) {
  std::vector<PositionedTerm> terms;
  query_tokens().process(positioned_term_sink(Field{1}, terms));
  ASSERT_EQ(terms.size(), 2u);
  EXPECT_EQ(terms[0].first, 0u);
  EXPECT_EQ(terms[1].first, 2u);
  EXPECT_EQ(bytes_of(terms[1].second), bytes("sworld"));
}

TEST(TermSinks, json_terms_carry_the_path_then_the_text) {
  std::vector<PositionedTerm> terms;
  query_tokens().process(json_term_sink(Field{2}, "attrs.color", false, terms));
  ASSERT_EQ(terms.size(), 2u);
  EXPECT_EQ(terms[0].second.field(), Field{2});
  // Nineteen bytes: j, attrs (5), the \x01 that replaced the dot, color (5), the 0 that ends the
  // path, s, hello (5).
  EXPECT_EQ(bytes_of(terms[0].second), bytes(std::string_view("jattrs\x01" "color\0shello", 19)));
  EXPECT_EQ(terms[1].first, 2u);
  EXPECT_EQ(bytes_of(terms[1].second), bytes(std::string_view("jattrs\x01" "color\0sworld", 19)));
}

}  // namespace
}  // namespace sorvik
