/*
 * Tests the stream over tokens already cut. It yields them unchanged and in order, process resumes
 * after the current token, edits go to the stream's own copy, and reading a token before the first
 * advance or past the end aborts.
 */
#include <gtest/gtest.h>

#include "search/src/schema/token_stream.h"

namespace sorvik {
namespace {

// The offsets equal the position plus the text length, which is enough for tests that compare
// whole tokens.
Token token(std::uint64_t position, std::string text) {
  return Token{position, position + text.size(), position, std::move(text), 1};
}

TEST(PreTokenizedTokenStream, gives_the_tokens_as_they_stand) {
  const PreTokenizedString value{"a b c", {token(0, "a"), token(0, "b"), token(7, "c")}};
  PreTokenizedTokenStream stream(value);
  std::vector<Token> seen;
  while (const Token* t = stream.next()) seen.push_back(*t);
  EXPECT_EQ(seen, value.tokens);  // two tokens at position 0 stay at 0
  // Once exhausted, the stream stays exhausted.
  EXPECT_FALSE(stream.advance());
  EXPECT_FALSE(stream.advance());
  EXPECT_EQ(stream.next(), nullptr);
}

TEST(PreTokenizedTokenStream, process_hands_over_what_is_left) {
  PreTokenizedTokenStream stream(PreTokenizedString{"xy", {token(0, "x"), token(1, "y")}});
  ASSERT_TRUE(stream.advance());
  std::vector<std::string> texts;
  // process starts after the current token, so with x already taken only y is seen.
  stream.process([&](const Token& t) { texts.push_back(t.text); });
  EXPECT_EQ(texts, std::vector<std::string>{"y"});
  PreTokenizedTokenStream empty(PreTokenizedString{"", {}});
  int calls = 0;
  empty.process([&](const Token&) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(PreTokenizedTokenStream(PreTokenizedString{"", {}}).advance());
}

TEST(PreTokenizedTokenStream, changes_stay_in_the_stream) {
  const PreTokenizedString value{"x", {token(0, "x")}};
  PreTokenizedTokenStream stream(value);
  ASSERT_TRUE(stream.advance());
  stream.token_mut().text = "changed";
  EXPECT_EQ(stream.token().text, "changed");
  // The stream holds its own copy of the tokens, so the source value keeps x.
  EXPECT_EQ(value.tokens[0].text, "x");
}

TEST(PreTokenizedTokenStreamDeathTest, tokens_outside_the_stream_are_fatal) {
  PreTokenizedTokenStream stream(PreTokenizedString{"x", {token(0, "x")}});
  EXPECT_DEATH((void)stream.token(), "TokenStream not initialized. You should call advance\\(\\) at least once.");
  ASSERT_TRUE(stream.advance());
  ASSERT_FALSE(stream.advance());
  EXPECT_DEATH((void)stream.token_mut(), "index out of bounds");
}

}  // namespace
}  // namespace sorvik
