/*
 * Tests the analyzers that TokenizerManager registers by default against tables of expected
 * tokens. It then checks stream restarts, filters over edited tokens, in-place lowercasing, the
 * facet prefix tokenizer, and the manager's lookup, replacement and use from several threads.
 * Offsets are byte offsets into the input, and positions count tokens.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "search/src/tokenizer/chars.h"
#include "search/src/tokenizer/filters.h"
#include "search/src/tokenizer/tokenizer_manager.h"
#include "search/src/tokenizer/tokenizers.h"
#include "search/tests/token_testing.h"

namespace sorvik {
namespace {

using testing::collect;
using testing::Seen;

// An unknown name fails the test and yields no tokens, so the comparison that follows fails as
// well.
std::vector<Seen> analyze(const TokenizerManager& manager, std::string_view name, std::string_view text) {
  auto analyzer = manager.get(name);
  EXPECT_TRUE(analyzer.has_value()) << name;
  if (!analyzer) return {};
  return collect(*analyzer->token_stream(text));
}

// The default analyzer drops a 40-byte word but keeps a 39-byte one. The dropped word still takes
// a position, so b lands at 2.
const std::string k39(39, 'x');
const std::string k40(40, 'y');

struct Case {
  const char* analyzer;
  std::string text;
  std::vector<Seen> tokens;
};

TEST(BuiltinAnalyzers, cut_texts_as_tabled) {
  // Offsets count bytes of the input before lowercasing: ÉCOLE ends at 6 because É takes two
  // bytes, and İx ends at 3 though its lowercase takes four. raw yields one token even for empty
  // text. whitespace leaves the ideographic and no-break spaces inside a token.
  const Case cases[] = {
      {"default", "Hello, World! 123", {{"hello", 0, 5, 0}, {"world", 7, 12, 1}, {"123", 14, 17, 2}}},
      {"default", "a " + k40 + " b", {{"a", 0, 1, 0}, {"b", 43, 44, 2}}},
      {"default", "a " + k39 + " b", {{"a", 0, 1, 0}, {k39, 2, 41, 1}, {"b", 42, 43, 2}}},
      {"default", "ÉCOLE", {{"école", 0, 6, 0}}},
      {"default", "", {}},
      {"default", " ,.;", {}},
      // Letters and numbers of any script are word characters; punctuation
      // of any script separates.
      {"default", "日本語。Ⅻ ½x٣", {{"日本語", 0, 9, 0}, {"ⅻ", 12, 15, 1}, {"½x٣", 16, 21, 2}}},
      // A byte that is not UTF-8 separates words and is never lost inside one.
      {"default", "ab\xFF" "cd", {{"ab", 0, 2, 0}, {"cd", 3, 5, 1}}},
      // The dotted capital I lower-cases to two characters.
      {"default", "İx", {{"i\xCC\x87x", 0, 3, 0}}},
      {"en_stem", "Running dogs", {{"run", 0, 7, 0}, {"dog", 8, 12, 1}}},
      {"raw", "", {{"", 0, 0, 0}}},
      {"raw", "Keep It, Whole", {{"Keep It, Whole", 0, 14, 0}}},
      {"whitespace", "Hi, there!\tA\u3000B\u00A0C", {{"Hi,", 0, 3, 0}, {"there!", 4, 10, 1}, {"A\u3000B\u00A0C", 11, 19, 2}}},
      {"whitespace", " \t\n\f\r", {}},
  };
  const auto manager = TokenizerManager::with_defaults();
  for (const auto& c : cases)
    EXPECT_EQ(analyze(manager, c.analyzer, c.text), c.tokens) << c.analyzer << " on \"" << c.text << "\"";
}

TEST(BuiltinAnalyzers, a_stream_can_be_restarted_and_ends_for_good) {
  SimpleTokenizer tokenizer;
  for (int round = 0; round < 2; ++round) {
    // Each call to token_stream starts over from the first token.
    auto stream = tokenizer.token_stream("one two");
    EXPECT_EQ(collect(*stream), (std::vector<Seen>{{"one", 0, 3, 0}, {"two", 4, 7, 1}}));
    EXPECT_FALSE(stream->advance());
    EXPECT_EQ(stream->next(), nullptr);
  }
  RawTokenizer raw;
  auto stream = raw.token_stream("x");
  ASSERT_NE(stream->next(), nullptr);
  EXPECT_EQ(stream->next(), nullptr);
}

TEST(BuiltinAnalyzers, filters_see_tokens_rewritten_through_token_mut) {
  LowerCaser lower(std::make_unique<WhitespaceTokenizer>());
  auto stream = lower.token_stream("ABC DEF");
  ASSERT_TRUE(stream->advance());
  // The filter hands out the token it lowercased, so an edit through token_mut is what token then
  // returns. The next token is lowercased afresh.
  stream->token_mut().text = "changed";
  EXPECT_EQ(stream->token().text, "changed");
  ASSERT_TRUE(stream->advance());
  EXPECT_EQ(stream->token().text, "def");
}

TEST(ToLowercase, caseless_text_is_kept_and_cased_text_lowered) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"abc", "abc"},
      {"ABc", "abc"},
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},            // 中文: no case
      {"\xE4\xB8\xAD" "ABC", "\xE4\xB8\xAD" "abc"},                           // CJK then upper ASCII
      {"\xE3\x80\x80" "x", "\xE3\x80\x80" "x"},                               // U+3000, first of the range
      {"\xE9\xBF\xBF", "\xE9\xBF\xBF"},                                       // U+9FFF, last of the range
      {"\xEF\xBC\xA1", "\xEF\xBD\x81"},                                       // fullwidth A -> a
      {"\xE2\x92\xB6", "\xE2\x93\x90"},                                       // circled A -> circled a
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},                           // Été
      {"\xE4\xB8", "\xE4\xB8"},                                                 // cut short: bytes kept
      {"\xE4\xB8" "A", "\xE4\xB8" "a"},                                         // cut short, then cased
      {"\xC4\xB0", "i\xCC\x87"},                                                // İ
  };
  std::string scratch;
  for (const auto& c : cases) {
    std::string text = c.in;
    // text is rewritten in place with scratch as a reusable buffer. Bytes that are cut short are
    // copied through, and the ASCII after them is still lowered.
    to_lowercase(text, scratch);
    EXPECT_EQ(text, c.out) << c.in;
  }
}

TEST(FacetTokenizer, yields_the_root_then_every_prefix) {
  FacetTokenizer tokenizer;
  std::vector<std::string> texts;
  // The input is facet bytes with 0 separators. The tokenizer yields the empty root, then the
  // prefix ending before each 0, then the whole text.
  tokenizer.token_stream(std::string_view("a\0bc\0d", 6))->process([&](const Token& t) { texts.push_back(t.text); });
  EXPECT_EQ(texts, (std::vector<std::string>{"", "a", std::string("a\0bc", 4), std::string("a\0bc\0d", 6)}));
  texts.clear();
  tokenizer.token_stream("")->process([&](const Token& t) { texts.push_back(t.text); });
  EXPECT_EQ(texts, std::vector<std::string>{""});
}

TEST(TokenizerManager, unknown_names_give_nothing) {
  const auto manager = TokenizerManager::with_defaults();
  EXPECT_FALSE(manager.get("QUEN_DAL").has_value());
  // A manager built without defaults has nothing registered.
  EXPECT_FALSE(TokenizerManager().get("default").has_value());
}

TEST(TokenizerManager, registering_again_replaces_for_later_lookups_only) {
  const auto manager = TokenizerManager::with_defaults();
  auto earlier = manager.get("default");
  ASSERT_TRUE(earlier);
  auto shared = manager;  // a copy shares the registry
  // Replacing default in the shared copy changes what manager returns next, but the analyzer
  // fetched earlier keeps lowercasing and splitting.
  shared.register_tokenizer("default", TextAnalyzer(std::make_unique<RawTokenizer>()));
  EXPECT_EQ(collect(*earlier->token_stream("A B")), (std::vector<Seen>{{"a", 0, 1, 0}, {"b", 2, 3, 1}}));
  EXPECT_EQ(analyze(manager, "default", "A B"), (std::vector<Seen>{{"A B", 0, 3, 0}}));
}

TEST(TokenizerManager, copies_of_one_analyzer_run_on_threads_at_once) {
  const auto manager = TokenizerManager::with_defaults();
  std::vector<std::thread> threads;
  // There is one counter per thread, so no two threads write the same int.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto analyzer = manager.get("en_stem");
        if (collect(*analyzer->token_stream("Jumping Foxes")) != std::vector<Seen>{{"jump", 0, 7, 0}, {"fox", 8, 13, 1}})
          ++failures[t];
        // Extra lookups of another name interleave registry reads with the en_stem runs.
        if (i % 50 == 0) manager.get("raw");
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace sorvik
