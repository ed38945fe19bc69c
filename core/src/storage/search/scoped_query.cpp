/*
 * Builds the query of one search from a SearchJob and its PreparedQuery. user_clauses turns bare
 * words, the advanced text and phrases into required clauses through one parser from
 * build_scoped_query_parser. scoped_query wraps those clauses as a single required clause and adds
 * the scope's filter, parsed by the doc_type parser. For the history scope it also adds a set of
 * thread ids.
 */
#include "core/src/storage/search/scoped_query.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "core/src/storage/index/tokenizers.h"
#include "core/src/storage/search/query_fields.h"
#include "search/src/indexer/fast_field_writers.h"
#include "search/src/query/automaton_queries.h"
#include "search/src/query/boolean_query.h"

namespace orvel::core::storage::search {
namespace {

// The word query goes to the parser only when there is something for the
// grammar in it: with the segmenter, plain words travel as bare words, so
// a word query of plain words only has nothing the bare words miss.
bool word_query_needs_parsing(bool segmenter_present, std::string_view word_query) {
  const auto words = split_query_text(word_query);
  // With the segmenter, split_query_words puts a run on word_query only when it holds an advanced
  // word, so plain words already searched as bare words are not parsed twice; without it, any word
  // needs the parser.
  if (segmenter_present) {
    return std::any_of(words.begin(), words.end(), [](std::string_view w) { return is_advanced_query_word(w); });
  }
  return !words.empty();
}

sorvik::Field character_field(const SearchFields& fields, SearchField code) {
  switch (code) {
    case SearchField::Title:
      return fields.title_c;
    case SearchField::Name:
      return fields.name_c;
    // Content and every other code map to content_c; user_clauses calls this only for codes that
    // has_character_field accepts.
    default:
      return fields.content_c;
  }
}

bool has_character_field(SearchField code) {
  return code == SearchField::Title || code == SearchField::Name || code == SearchField::Content;
}

// The required clauses of the user's text: each bare word, the advanced
// text, each phrase. Text that does not parse drops only its own clause.
std::vector<sorvik::BooleanClause> user_clauses(const SearchFields& schema_fields,
                                                const sorvik::TokenizerManager& tokenizers,
                                                std::span<const SearchField> fields, const PreparedQuery& prepared) {
  const bool segmenter_present = tokenizers.get(index::kWordAnalyzerName).has_value();
  // One parser serves all the text: it is built from word_query, so a field named there
  // ("title:x") is also a default field for each bare word.
  const sorvik::QueryParser parser = build_scoped_query_parser(tokenizers, fields, schema_fields, prepared.word_query);
  std::vector<sorvik::BooleanClause> clauses;

  for (const auto& word : prepared.bare_words) {
    // Each bare word is parsed alone; one that fails is logged and skipped, leaving the others.
    auto query = parser.parse_query(word);
    if (!query) {
      base::log_debug(kSearchLogTarget, "裸词无法解析", {{"sub", word}, {"error", query.error().display()}});
      continue;
    }
    clauses.emplace_back(sorvik::Occur::Must, std::move(*query));
  }

  if (word_query_needs_parsing(segmenter_present, prepared.word_query)) {
    auto query = parser.parse_query(prepared.word_query);
    if (query) {
      clauses.emplace_back(sorvik::Occur::Must, std::move(*query));
    } else {
      base::log_debug(kSearchLogTarget, "高级语法无法解析",
                      {{"query", prepared.word_query}, {"error", query.error().display()}});
    }
  }

  for (const auto& phrase : prepared.phrases) {
    std::vector<sorvik::BooleanClause> per_field;
    for (const auto code : fields) {
      // Phrases look only in character fields; a chosen code without one adds nothing for the
      // phrase.
      if (!has_character_field(code)) continue;
      auto query = build_field_text_query(tokenizers, character_field(schema_fields, code), phrase);
      if (query) per_field.emplace_back(sorvik::Occur::Should, std::move(query));
    }
    // When no chosen code has a character field, or no field query could be built, the phrase is
    // dropped rather than matching nothing.
    if (per_field.empty()) continue;
    // Any one of the chosen fields holding the phrase is enough.
    clauses.emplace_back(sorvik::Occur::Must, std::make_unique<sorvik::BooleanQuery>(std::move(per_field), 1));
  }
  return clauses;
}

base::Result<std::unique_ptr<sorvik::Query>> parse_doc_type(const sorvik::QueryParser& parser, std::string_view text) {
  auto query = parser.parse_query(text);
  if (!query) return std::unexpected(query.error().to_base_error());
  return std::move(*query);
}

}  // namespace

base::Result<std::optional<std::unique_ptr<sorvik::Query>>> scoped_query(const SearchJob& job,
                                                                         const sorvik::TokenizerManager& tokenizers,
                                                                         const PreparedQuery& prepared) {
  const SearchScope scope = job.params.scope;
  const auto& thread_ids = job.thread_ids;
  // A history without thread ids admits no document, so no query is built at all and
  // search_execute answers with an empty outcome.
  if (scope == SearchScope::History && (!thread_ids || thread_ids->empty())) {
    return std::optional<std::unique_ptr<sorvik::Query>>{};
  }
  const SearchFields& schema_fields = job.index->fields;
  std::span<const SearchField> fields = job.params.fields;
  // An empty field list means every field in kAllSearchFields.
  if (fields.empty()) fields = kAllSearchFields;

  // No clause at all leaves a boolean query without clauses: it matches
  // nothing, so a text that is all syntax errors finds nothing.
  auto main = std::make_unique<sorvik::BooleanQuery>(user_clauses(schema_fields, tokenizers, fields, prepared));

  const sorvik::QueryParser parser = build_doc_type_parser(tokenizers, schema_fields);
  std::vector<sorvik::BooleanClause> clauses;
  clauses.emplace_back(sorvik::Occur::Must, std::move(main));
  // Each filter is the text of a document kind run through the doc_type parser; a parse failure
  // here is the only error scoped_query returns.
  auto add = [&](sorvik::Occur occur, index::DocKind kind) -> base::Status {
    auto filter = parse_doc_type(parser, index::doc_kind_text(kind));
    if (!filter) return std::unexpected(std::move(filter.error()));
    clauses.emplace_back(occur, std::move(*filter));
    return {};
  };
  base::Status added;
  // ThreadsOnly requires threads and MyPosts requires own posts; All and History exclude own
  // posts, and History also requires a thread id from the job's list.
  switch (scope) {
    case SearchScope::ThreadsOnly:
      added = add(sorvik::Occur::Must, index::DocKind::Thread);
      break;
    case SearchScope::All:
      added = add(sorvik::Occur::MustNot, index::DocKind::MyPost);
      break;
    case SearchScope::MyPosts:
      added = add(sorvik::Occur::Must, index::DocKind::MyPost);
      break;
    case SearchScope::History:
      // thread_ids is non-empty here: the check at the top returned for a History without ids.
      clauses.emplace_back(sorvik::Occur::Must, std::make_unique<sorvik::TermSetQuery>(sorvik::build_i64_term_set_query(
                                                    *thread_ids, schema_fields.thread_id)));
      added = add(sorvik::Occur::MustNot, index::DocKind::MyPost);
      break;
  }
  if (!added) return std::unexpected(std::move(added.error()));
  // Every outer clause is required or excluded, so the user's text and the scope filter must both
  // hold.
  return std::optional<std::unique_ptr<sorvik::Query>>(std::make_unique<sorvik::BooleanQuery>(std::move(clauses)));
}

}  // namespace orvel::core::storage::search
