/*
 * Tests the analyzers that register_search_tokenizers adds to a tokenizer manager: the
 * per-character and word analyzers checked token by token with byte offsets and positions, extra
 * dictionary words, and replacement of analyzers with the same names. It also drives
 * WordSegmentTokenizer directly, comparing segment's character and byte ranges for each mode byte
 * with the lower-cased tokens of its stream, and checks that copies share one segmenter. A single
 * manager for the suite is created in SetUpTestSuite and deleted in TearDownTestSuite; tests that
 * need other words build their own manager with registered.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <tuple>
#include <vector>

#include "core/src/storage/index/tokenizers.h"
#include "search/tests/token_testing.h"

namespace orvel::core::storage::index {
namespace {

using sorvik::testing::Seen;

// An unknown analyzer name fails the test and returns no tokens, so the comparison that follows
// also fails.
std::vector<Seen> analyze(const sorvik::TokenizerManager& manager, std::string_view name, std::string_view text) {
  auto analyzer = manager.get(name);
  EXPECT_TRUE(analyzer.has_value()) << name;
  if (!analyzer) return {};
  return sorvik::testing::collect(*analyzer->token_stream(text));
}

std::vector<std::string> texts(const std::vector<Seen>& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens) out.push_back(t.text);
  return out;
}

// Starts from the default analyzers, so raw and the other built-in analyzers stay available next
// to the search ones.
sorvik::TokenizerManager registered(const std::vector<std::string>& extra_words = {}) {
  auto manager = sorvik::TokenizerManager::with_defaults();
  register_search_tokenizers(manager, extra_words);
  return manager;
}

class SearchTokenizers : public testing::Test {
 protected:
  // Built once for all tests of the suite; tests that need extra words must not use it.
  static void SetUpTestSuite() { manager_ = new sorvik::TokenizerManager(registered()); }
  static void TearDownTestSuite() { delete manager_; }
  static sorvik::TokenizerManager* manager_;
};
sorvik::TokenizerManager* SearchTokenizers::manager_ = nullptr;

struct Case {
  std::string_view analyzer;
  std::string text;
  std::vector<Seen> tokens;
};

TEST_F(SearchTokenizers, cut_texts_as_tabled) {
  // With "abc " taking 4 bytes, a 41-letter run ends at byte 45, so xyz starts at 46; the dropped
  // run still takes position 1, which puts xyz at 2, and only the 39-letter run stays below the
  // limit and is kept at bytes 4 to 43.
  const std::string letters41(41, 'q'), letters40(40, 'r'), letters39(39, 's');
  // Offsets are in bytes: after "Hello " (6 bytes) 你 spans 6 to 9 because it takes three bytes in
  // UTF-8, and the skipped space takes no position, so 你 is position 5 after the letters at 0 to
  // 4.
  const Case cases[] = {
      {kCharAnalyzerName, "Hello 你好",
       {{"h", 0, 1, 0}, {"e", 1, 2, 1}, {"l", 2, 3, 2}, {"l", 3, 4, 3}, {"o", 4, 5, 4},
        {"你", 6, 9, 5}, {"好", 9, 12, 6}}},
      {kCharAnalyzerName, "", {}},
      {kWordAnalyzerName, "", {}},
      // Every kind of Unicode white space is skipped and takes no position.
      {kCharAnalyzerName, "a\u3000b\u00A0c\td\u2028e\u0085f ",
       {{"a", 0, 1, 0}, {"b", 4, 5, 1}, {"c", 7, 8, 2}, {"d", 9, 10, 3}, {"e", 13, 14, 4}, {"f", 16, 17, 5}}},
      {kCharAnalyzerName, " \t\u3000", {}},
      {kCharAnalyzerName, "ÉA", {{"é", 0, 2, 0}, {"a", 2, 3, 1}}},
      // A long run is one word: 40 bytes and more are dropped, and the word
      // after it keeps the position that follows.
      {kWordAnalyzerName, "abc " + letters41 + " xyz", {{"abc", 0, 3, 0}, {"xyz", 46, 49, 2}}},
      {kWordAnalyzerName, "abc " + letters40 + " xyz", {{"abc", 0, 3, 0}, {"xyz", 45, 48, 2}}},
      {kWordAnalyzerName, "abc " + letters39 + " xyz", {{"abc", 0, 3, 0}, {letters39, 4, 43, 1}, {"xyz", 44, 47, 2}}},
      {kWordAnalyzerName, "Hello ÉCOLE ΣΟΦΙΑ",
       {{"hello", 0, 5, 0}, {"école", 6, 12, 1}, {"σοφια", 13, 23, 2}}},
      {kWordAnalyzerName, "Hello 你好", {{"hello", 0, 5, 0}, {"你好", 6, 12, 1}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(analyze(*manager_, c.analyzer, c.text), c.tokens) << c.analyzer << " on \"" << c.text << "\"";
}

TEST_F(SearchTokenizers, search_cut_gives_the_words_inside_a_long_word_positions_of_their_own) {
  const auto tokens = analyze(*manager_, kWordAnalyzerName, "中华人民共和国");
  ASSERT_GE(tokens.size(), 2u);
  // Positions run 0, 1, 2 and so on, without a gap; the whole seven-character word comes last and
  // spans 21 bytes (three each), and the first sub-word covers bytes 0 to 6.
  for (std::size_t i = 0; i < tokens.size(); ++i) EXPECT_EQ(tokens[i].position, i);
  EXPECT_EQ(tokens.back(), (Seen{"中华人民共和国", 0, 21, tokens.size() - 1}));
  EXPECT_EQ(tokens.front(), (Seen{"中华", 0, 6, 0}));
}

TEST_F(SearchTokenizers, other_analyzers_stay_registered) {
  // raw keeps case and gives the whole text as one token.
  EXPECT_EQ(analyze(*manager_, "raw", "Ab"), (std::vector<Seen>{{"Ab", 0, 2, 0}}));
}

TEST(RegisterSearchTokenizers, extra_words_are_kept_whole_trimmed_and_blank_ones_skipped) {
  const std::string text = "我在奥维尔镇搜帖";
  const auto plain = texts(analyze(registered(), kWordAnalyzerName, text));
  // Without the extra word the segmenter never yields this run whole, so the count of 1 below
  // comes from the word list.
  ASSERT_EQ(std::count(plain.begin(), plain.end(), "奥维尔镇搜"), 0);
  const auto with_word = texts(analyze(registered({"  奥维尔镇搜\t", "   ", ""}), kWordAnalyzerName, text));
  EXPECT_EQ(std::count(with_word.begin(), with_word.end(), "奥维尔镇搜"), 1);
  // Blank entries alone change nothing: the tokens equal those of a manager built without words.
  EXPECT_EQ(texts(analyze(registered({"   ", ""}), kWordAnalyzerName, text)), plain);
}

TEST(RegisterSearchTokenizers, replaces_analyzers_of_the_same_names) {
  auto manager = sorvik::TokenizerManager::with_defaults();
  // raw registered under the char analyzer's name yields one token for "ab", so two tokens after
  // registration show that the name was replaced.
  manager.register_tokenizer(std::string(kCharAnalyzerName), *manager.get("raw"));
  register_search_tokenizers(manager, {});
  EXPECT_EQ(analyze(manager, kCharAnalyzerName, "ab").size(), 2u);
}

// cs and ce are character offsets and bs and be byte offsets, filled from char_start, char_end,
// byte_start and byte_end below.
struct Range {
  std::string_view word;
  std::size_t cs, ce, bs, be;
  friend bool operator==(const Range&, const Range&) = default;
};

// GoogleTest calls this PrintTo to show a Range in failure messages.
void PrintTo(const Range& r, std::ostream* os) {
  *os << "{\"" << r.word << "\", " << r.cs << ", " << r.ce << ", " << r.bs << ", " << r.be << "}";
}

TEST(WordSegmentTokenizer, segment_gives_byte_and_character_ranges_in_every_mode) {
  const auto segmenter = common::Segmenter::builtin();
  ASSERT_TRUE(segmenter) << segmenter.error();
  const std::string_view text = "Hi 你好";
  // 你好 spans characters 3 to 5 but bytes 3 to 9, since each character takes three bytes; mode
  // bytes 0 to 2 give these word ranges, while 3 and 7 give one range per character, the space
  // included.
  const std::vector<Range> words = {{"Hi", 0, 2, 0, 2}, {"你好", 3, 5, 3, 9}};
  const std::vector<Range> chars = {{"H", 0, 1, 0, 1},   {"i", 1, 2, 1, 2},   {" ", 2, 3, 2, 3},
                                    {"你", 3, 4, 3, 6}, {"好", 4, 5, 6, 9}};
  const struct {
    std::uint8_t mode;
    const std::vector<Range>& expected;
  } cases[] = {{0, words}, {1, words}, {2, words}, {3, chars}, {7, chars}};
  for (const auto& c : cases) {
    std::vector<Range> got;
    for (const auto& t : WordSegmentTokenizer::segment(segment_mode_from_byte(c.mode), false, *segmenter, text))
      got.push_back({t.word, t.char_start, t.char_end, t.byte_start, t.byte_end});
    EXPECT_EQ(got, c.expected) << "mode " << int(c.mode);
    // The index's stream: the same words, lower-cased, at the same byte
    // ranges.
    WordSegmentTokenizer tokenizer(std::make_shared<const common::Segmenter>(*segmenter),
                                   segment_mode_from_byte(c.mode), false);
    std::vector<std::tuple<std::string, std::size_t, std::size_t>> streamed, expected_bytes;
    // Tokens from the stream carry only the byte offsets, which are compared with the segment
    // ranges.
    tokenizer.token_stream(text)->process(
        [&](const sorvik::Token& t) { streamed.emplace_back(t.text, t.offset_from, t.offset_to); });
    for (const auto& r : c.expected) {
      std::string lowered(r.word);  // the stream lower-cases
      std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char ch) {
        return static_cast<char>(std::tolower(ch));
      });
      expected_bytes.emplace_back(lowered, r.bs, r.be);
    }
    EXPECT_EQ(streamed, expected_bytes) << "mode " << int(c.mode);
  }
}

TEST(WordSegmentTokenizer, copies_share_the_segmenter_and_cut_alike) {
  auto segmenter = common::Segmenter::builtin();
  ASSERT_TRUE(segmenter);
  segmenter->add_word("奥维尔镇搜");
  auto shared = std::make_shared<const common::Segmenter>(std::move(*segmenter));
  WordSegmentTokenizer tokenizer(shared, SegmentMode::Default, false);
  auto copy = tokenizer.box_clone();
  // The local shared, the tokenizer and its clone each hold the segmenter, making 3 owners, so
  // box_clone shares it rather than copying it.
  EXPECT_EQ(shared.use_count(), 3);
  std::vector<std::string> a, b;
  tokenizer.token_stream("去奥维尔镇搜")->process([&](const sorvik::Token& t) { a.push_back(t.text); });
  copy->token_stream("去奥维尔镇搜")->process([&](const sorvik::Token& t) { b.push_back(t.text); });
  // The added word comes out whole, and the clone cuts the same text the same way.
  EXPECT_EQ(a, (std::vector<std::string>{"去", "奥维尔镇搜"}));
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace orvel::core::storage::index
