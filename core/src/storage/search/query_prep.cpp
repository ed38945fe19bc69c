/*
 * Turns the search box text into a PreparedQuery for scoped_query. The text is made valid UTF-8,
 * "cookie:" is rewritten to "user_hash:", and the result is cut at ASCII double quotes.
 * preprocess_search_query turns quoted runs into phrases and hands each unquoted run to
 * split_query_words, which cuts it with split_query_text and sorts it with is_advanced_query_word.
 * build_field_text_query later turns one such phrase into a query on one character field.
 */
#include "core/src/storage/search/query_prep.h"

#include <utility>

#include "base/text.h"
#include "core/src/storage/index/tokenizers.h"
#include "search/src/query/phrase_query.h"
#include "search/src/query/term_query.h"
#include "search/src/schema/term.h"

namespace orvel::core::storage::search {
namespace {

// The rewrite runs over the whole text before the quote cut, so a quoted phrase holding "cookie:"
// is rewritten too.
constexpr std::string_view kForumHashPrefix = "cookie:";
constexpr std::string_view kIndexHashPrefix = "user_hash:";

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  // The search resumes after each match, so matches never overlap: "cookie:cookie:" becomes
  // "user_hash:user_hash:".
  for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
    out.append(text.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

// Only ASCII a to z are folded and lengths compare in bytes, so "oR" equals "OR" while no
// multi-byte character ever matches.
bool ascii_upper_equals(std::string_view word, std::string_view upper) {
  if (word.size() != upper.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string_view> split_query_text(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0, word_start = 0;
  bool in_word = false;
  while (pos < text.size()) {
    const std::size_t at = pos;
    // decode_utf8 moves pos past one whole character while `at` keeps where it began, so a word
    // ends right before a white space character of any byte length, and a run of white space
    // yields no empty word.
    const char32_t c = base::decode_utf8(text, pos);
    if (base::is_unicode_whitespace(c)) {
      if (in_word) words.push_back(text.substr(word_start, at - word_start));
      in_word = false;
    } else if (!in_word) {
      word_start = at;
      in_word = true;
    }
  }
  if (in_word) words.push_back(text.substr(word_start));
  return words;
}

bool is_advanced_query_word(std::string_view word) {
  if (ascii_upper_equals(word, "OR") || ascii_upper_equals(word, "AND") || ascii_upper_equals(word, "NOT")) {
    return true;
  }
  return word.find_first_of("()*+-:^") != std::string_view::npos;
}

void split_query_words(bool segmenter_present, std::string_view segment, std::string& word_query,
                       std::vector<std::string>& bare_words) {
  const auto words = split_query_text(segment);
  if (words.empty()) return;
  bool any_advanced = false;
  // One advanced word sends the whole run to word_query: with the segmenter, "foo bar" gives the
  // bare words foo and bar, while "foo -bar" gives the word_query "foo -bar".
  for (auto word : words) any_advanced = any_advanced || is_advanced_query_word(word);
  if (segmenter_present && !any_advanced) {
    for (auto word : words) bare_words.emplace_back(word);
    return;
  }
  for (auto word : words) {
    // Runs from different unquoted segments are joined by one space: without the segmenter, `a "x"
    // b` gives the word_query "a b".
    if (!word_query.empty() && word_query.back() != ' ') word_query.push_back(' ');
    word_query.append(word);
  }
}

PreparedQuery preprocess_search_query(const sorvik::TokenizerManager& tokenizers, std::string_view query) {
  // Outside text comes in checked by the transport; a bad sequence here
  // would otherwise make the character walk below read past a character.
  const std::string valid = base::is_valid_utf8(query) ? std::string(query) : base::to_valid_utf8_lossy(query);
  const std::string text = replace_all(valid, kForumHashPrefix, kIndexHashPrefix);
  const bool segmenter_present = tokenizers.get(index::kWordAnalyzerName).has_value();

  PreparedQuery prepared;
  // Only the ASCII quote separates, and it is a single byte that never
  // occurs inside a multi-byte character, so the cut can go by bytes.
  bool in_quotes = false;
  std::size_t segment_start = 0;
  // Each quote flips between unquoted and quoted runs: `x "y z" w` gives the run "x " and the
  // phrase "y z", and leaves " w" for after the loop.
  for (std::size_t at = text.find('"'); at != std::string::npos; at = text.find('"', segment_start)) {
    const std::string_view segment = std::string_view(text).substr(segment_start, at - segment_start);
    if (in_quotes) {
      const auto phrase = base::trim(segment);
      // A quoted part that trims to nothing, such as `""`, adds no phrase.
      if (!phrase.empty()) prepared.phrases.emplace_back(phrase);
    } else {
      split_query_words(segmenter_present, segment, prepared.word_query, prepared.bare_words);
    }
    in_quotes = !in_quotes;
    segment_start = at + 1;
  }
  // The text after an unmatched quote is searched as words, not dropped and
  // not taken for a phrase.
  if (segment_start < text.size()) {
    split_query_words(segmenter_present, std::string_view(text).substr(segment_start), prepared.word_query,
                      prepared.bare_words);
  }
  return prepared;
}

std::unique_ptr<sorvik::Query> build_field_text_query(const sorvik::TokenizerManager& tokenizers,
                                                      sorvik::Field field, std::string_view text) {
  // The stream borrows the analyzer: it stays in this frame while read.
  auto analyzer = tokenizers.get(index::kCharAnalyzerName);
  if (!analyzer) return nullptr;
  std::vector<sorvik::Term> terms;
  {
    auto stream = analyzer->token_stream(text);
    while (stream->advance()) terms.push_back(sorvik::Term::for_str(field, stream->token().text));
  }
  if (terms.empty()) return nullptr;
  // One character cannot form a phrase, so it becomes a term query; "ab" gives two terms and an
  // exact phrase.
  if (terms.size() == 1) {
    return std::make_unique<sorvik::TermQuery>(std::move(terms.front()), sorvik::RecordOption::WithFreqsAndPositions);
  }
  return std::make_unique<sorvik::PhraseQuery>(sorvik::PhraseQuery::new_phrase(std::move(terms)));
}

}  // namespace orvel::core::storage::search
