/*
 * Checks the step that sorts raw user text into advanced query text, bare words and phrases. It
 * also checks the test that marks a word as advanced and the builder of a one-field character
 * query. registry() builds a default tokenizer manager and can register a character analyzer under
 * the word and character analyzer names, so each test controls which analyzers exist. The table
 * cases show that without the word analyzer all text stays advanced query text.
 */
#include "core/src/storage/search/query_prep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/src/storage/index/tokenizers.h"
#include "search/src/query/phrase_query.h"
#include "search/src/query/term_query.h"

namespace orvel::core::storage::search {
namespace {

// Preprocessing only asks whether the word analyzer is there, so any
// analyzer stands in for the segmenter.
sorvik::TokenizerManager registry(bool with_segmenter, bool with_chars = true) {
  // Each call builds a fresh manager, so the cases cannot share registrations.
  auto manager = sorvik::TokenizerManager::with_defaults();
  if (with_segmenter) {
    manager.register_tokenizer(std::string(index::kWordAnalyzerName), sorvik::TextAnalyzer(std::make_unique<index::CharTokenizer>()));
  }
  // with_chars is true by default. registry(true, false) leaves the character analyzer out, and
  // build_field_text_query then returns null.
  if (with_chars) {
    manager.register_tokenizer(std::string(index::kCharAnalyzerName), sorvik::TextAnalyzer(std::make_unique<index::CharTokenizer>()));
  }
  return manager;
}

// segmenter decides whether the word analyzer is registered. The last three fields are the
// expected results.
struct PrepCase {
  std::string query;
  bool segmenter;
  std::string word_query;
  std::vector<std::string> bare_words;
  std::vector<std::string> phrases;
};

// The expectations show several rules. "cookie:" is rewritten to "user_hash:" case-sensitively,
// even inside "xcookie:". An unquoted run holding an advanced word goes whole into word_query. A
// quoted part becomes a trimmed phrase, or is dropped when empty. An unmatched quote is dropped
// and its text is read as bare words.
TEST(PreprocessSearchQuery, sorts_the_text_into_words_advanced_text_and_phrases) {
  const PrepCase cases[] = {
      {"cookie:abc", true, "user_hash:abc", {}, {}},
      {"xcookie:abc", true, "xuser_hash:abc", {}, {}},
      {"Cookie:abc", true, "Cookie:abc", {}, {}},
      {"cookie:a cookie:b", true, "user_hash:a user_hash:b", {}, {}},
      {"\"hello world\" foo", true, "", {"foo"}, {"hello world"}},
      {"\"  \" \"\"", true, "", {}, {}},
      {"abc \" def", true, "", {"abc", "def"}, {}},
      {"a\"b\"c", true, "", {"a", "c"}, {"b"}},
      {"foo bar", false, "foo bar", {}, {}},
      {"foo bar", true, "", {"foo", "bar"}, {}},
      // The choice is per unquoted run.
      {"foo \"bar\" title:baz", true, "title:baz", {"foo"}, {"bar"}},
      {"foo title:baz", true, "foo title:baz", {}, {}},
      {"a AND b \"x\" c OR d", true, "a AND b c OR d", {}, {"x"}},
      // Runs of any Unicode white space separate; none is kept.
      {" \u3000甲\t乙\u00A0 ", true, "", {"甲", "乙"}, {}},
      // Typographic quotes are ordinary characters; the phrase is trimmed.
      {"\u201C你好\u201D \"\u3000 早 上 \"", true, "", {"\u201C你好\u201D"}, {"早 上"}},
      {"ends with quote\"", false, "ends with quote", {}, {}},
      {"\"open phrase", true, "", {"open", "phrase"}, {}},
      {"", true, "", {}, {}},
  };
  for (const auto& c : cases) {
    // The registry is rebuilt for each case because the segmenter flag differs between cases.
    const auto prepared = preprocess_search_query(registry(c.segmenter), c.query);
    EXPECT_EQ(prepared.word_query, c.word_query) << c.query;
    EXPECT_EQ(prepared.bare_words, c.bare_words) << c.query;
    EXPECT_EQ(prepared.phrases, c.phrases) << c.query;
  }
}

// A byte that cannot start a UTF-8 sequence, and a lead byte cut short by the closing quote, each
// become one U+FFFD. The surrounding splitting still applies.
TEST(PreprocessSearchQuery, reads_broken_utf8_as_replacement_characters) {
  const auto prepared = preprocess_search_query(registry(true), std::string("a\xFF b\"\xC3\""));
  EXPECT_EQ(prepared.bare_words, (std::vector<std::string>{"a\uFFFD", "b"}));
  EXPECT_EQ(prepared.phrases, (std::vector<std::string>{"\uFFFD"}));
}

// The cases show that the operators match whole words in any case, so "ORDER" and "and2" do not
// count. Any of + : ^ ( ) * - makes a word advanced. Quotes, CJK text and the empty word do not.
TEST(IsAdvancedQueryWord, knows_operators_and_syntax_characters) {
  const std::pair<std::string_view, bool> cases[] = {
      {"or", true},    {"Not", true},  {"AND", true},  {"ORDER", false}, {"band", false}, {"and2", false},
      {"a+b", true},   {"a:b", true},  {"a^2", true},  {"(a", true},     {"a)", true},    {"a*", true},
      {"a-b", true},   {"-b", true},   {"\"a\"", false}, {"你好", false}, {"", false},
  };
  for (const auto& [word, advanced] : cases) EXPECT_EQ(is_advanced_query_word(word), advanced) << word;
}

// No schema is built here. The field only labels the terms, and only the character analyzer is
// registered.
TEST(BuildFieldTextQuery, one_character_is_a_term_more_are_an_exact_phrase) {
  const sorvik::Field field(9);
  const auto tokenizers = registry(false);

  // Surrounding white space is trimmed, and a single character becomes a term query that records
  // positions.
  auto single = build_field_text_query(tokenizers, field, " 你 ");
  auto* term = dynamic_cast<sorvik::TermQuery*>(single.get());
  ASSERT_NE(term, nullptr);
  EXPECT_EQ(term->term(), sorvik::Term::for_str(field, "你"));
  EXPECT_EQ(term->record_option(), sorvik::RecordOption::WithFreqsAndPositions);

  // Two characters become an exact phrase with slop 0 at positions 0 and 1. "A" is lowered to "a"
  // by the analyzer.
  auto pair = build_field_text_query(tokenizers, field, "你 A");
  auto* phrase = dynamic_cast<sorvik::PhraseQuery*>(pair.get());
  ASSERT_NE(phrase, nullptr);
  const std::vector<sorvik::PhraseTerm> expected{{0, sorvik::Term::for_str(field, "你")},
                                                 {1, sorvik::Term::for_str(field, "a")}};
  EXPECT_EQ(phrase->phrase_terms(), expected);
  EXPECT_EQ(phrase->slop(), 0u);
  EXPECT_EQ(phrase->field(), field);

  // White space alone, empty text, or a missing character analyzer yields null instead of a query.
  EXPECT_EQ(build_field_text_query(tokenizers, field, " \u3000\t"), nullptr);
  EXPECT_EQ(build_field_text_query(tokenizers, field, ""), nullptr);
  EXPECT_EQ(build_field_text_query(registry(true, false), field, "你"), nullptr);
}

}  // namespace
}  // namespace orvel::core::storage::search
