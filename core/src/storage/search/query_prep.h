// What the search box's text becomes before a search runs.
//
// The text is cut at ASCII double quotes: the quoted parts are phrases,
// matched character by character; the rest are words. With the word
// segmenter registered, a run of plain words between two quotes is searched
// word by word (each word parsed on its own, so one that the grammar refuses
// drops only itself); a run that holds any query syntax goes to the parser
// whole. The forum calls the poster's hash "cookie", the index "user_hash":
// "cookie:" is rewritten so that users can type the forum's word.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "search/src/query/query.h"
#include "search/src/schema/schema.h"
#include "search/src/tokenizer/tokenizer_manager.h"

namespace orvel::core::storage::search {

struct PreparedQuery {
  std::string word_query;               // text for the full grammar; its words joined by single spaces
  std::vector<std::string> bare_words;  // plain words, in input order, each parsed on its own
  std::vector<std::string> phrases;     // trimmed quoted parts, in input order; never empty
};

// Reads only whether the word analyzer is registered. Text that is not
// valid UTF-8 is read with every bad sequence as U+FFFD. Cannot fail.
PreparedQuery preprocess_search_query(const sorvik::TokenizerManager& tokenizers, std::string_view query);

// Cuts one unquoted run at Unicode white space and files its words: all of
// them as bare words when the segmenter is there and none is advanced, else
// all of them onto word_query.
void split_query_words(bool segmenter_present, std::string_view segment, std::string& word_query,
                       std::vector<std::string>& bare_words);

// The words of a valid UTF-8 text, cut at runs of Unicode white space;
// views into the text.
std::vector<std::string_view> split_query_text(std::string_view text);

// True for the operators OR, AND, NOT (any ASCII case) and for words that
// hold one of ( ) * + - : ^ anywhere.
bool is_advanced_query_word(std::string_view word);

// The text's characters as one query on a character field: nothing when the
// character analyzer is missing or the text has no character but white
// space, a term query for one character, an exact phrase for more.
std::unique_ptr<sorvik::Query> build_field_text_query(const sorvik::TokenizerManager& tokenizers,
                                                      sorvik::Field field, std::string_view text);

}  // namespace orvel::core::storage::search
