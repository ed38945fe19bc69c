/*
 * Turns a search's chosen field codes, and the field prefixes written in its query, into the
 * fields and boosts the query parser searches. It also gathers the terms that are highlighted in
 * results. scoped_field_boosts feeds build_scoped_query_parser, and fields_named_in_query adds the
 * fields a query names by prefix, such as title:, so that those fields are searchable even when
 * their code was not chosen. collect_highlight_terms combines the parsed query's terms with the
 * prepared query's phrases and bare words.
 */
#include "core/src/storage/search/query_fields.h"

#include <algorithm>
#include <set>
#include <string>
#include <unordered_set>

#include "base/text.h"
#include "search/src/query/qualified_terms.h"

namespace orvel::core::storage::search {
namespace {

// Each text code brings its word field at the primary boost and its character field at the
// character boost. A thread number searches both id and thread_id, and a cookie searches only
// user_hash.
void append_code_fields(const SearchFields& f, SearchField code, std::vector<FieldBoost>& out) {
  switch (code) {
    case SearchField::Title:
      out.push_back({f.title, kPrimaryFieldBoost});
      out.push_back({f.title_c, kCharFieldBoost});
      return;
    case SearchField::Name:
      out.push_back({f.name, kPrimaryFieldBoost});
      out.push_back({f.name_c, kCharFieldBoost});
      return;
    case SearchField::Content:
      out.push_back({f.content, kPrimaryFieldBoost});
      out.push_back({f.content_c, kCharFieldBoost});
      return;
    case SearchField::ThreadId:
      out.push_back({f.id, kPrimaryFieldBoost});
      out.push_back({f.thread_id, kPrimaryFieldBoost});
      return;
    case SearchField::Cookie:
      out.push_back({f.user_hash, kPrimaryFieldBoost});
      return;
  }
}

// Prefixes match exactly as written, so Title: names nothing, and an unknown prefix adds nothing.
void add_named_fields(const SearchFields& f, std::string_view prefix, std::set<sorvik::Field>& out) {
  if (prefix == "id" || prefix == "thread_id") {
    out.insert({f.id, f.thread_id});
  } else if (prefix == "name") {
    out.insert({f.name, f.name_c});
  } else if (prefix == "title") {
    out.insert({f.title, f.title_c});
  } else if (prefix == "content") {
    out.insert({f.content, f.content_c});
  } else if (prefix == "cookie" || prefix == "user_hash") {
    out.insert(f.user_hash);
  }
}

}  // namespace

std::vector<sorvik::Field> fields_named_in_query(const SearchFields& fields, std::string_view word_query) {
  // Bad UTF-8 is replaced first, so the splitter only ever sees valid text.
  const std::string valid =
      base::is_valid_utf8(word_query) ? std::string(word_query) : base::to_valid_utf8_lossy(word_query);
  std::set<sorvik::Field> named;
  // Only the text before a word's first colon is read as a prefix: title:a:b names title, and a
  // word starting with a colon names nothing.
  for (const auto word : split_query_text(valid)) {
    const auto colon = word.find(':');
    if (colon != std::string_view::npos) add_named_fields(fields, word.substr(0, colon), named);
  }
  // The set drops duplicates and orders the fields by their own ordering, not by where they appear
  // in the query.
  return {named.begin(), named.end()};
}

std::vector<FieldBoost> scoped_field_boosts(const SearchFields& fields, std::span<const SearchField> codes,
                                            std::string_view word_query) {
  std::vector<FieldBoost> pairs;
  // The fields brought by codes come first and keep their own boosts.
  for (const auto code : codes) append_code_fields(fields, code, pairs);
  for (const auto field : fields_named_in_query(fields, word_query)) {
    // A named field that a code already brought keeps that boost. A new one gets the primary
    // boost, even a character field: with codes {Title}, the query content:x gives title, title_c,
    // then content and content_c, both at the primary boost.
    const bool present = std::any_of(pairs.begin(), pairs.end(), [&](const FieldBoost& p) { return p.field == field; });
    if (!present) pairs.push_back({field, kPrimaryFieldBoost});
  }
  return pairs;
}

sorvik::QueryParser build_scoped_query_parser(const sorvik::TokenizerManager& tokenizers,
                                              std::span<const SearchField> codes, const SearchFields& fields,
                                              std::string_view word_query) {
  const auto pairs = scoped_field_boosts(fields, codes, word_query);
  std::vector<sorvik::Field> default_fields;
  default_fields.reserve(pairs.size());
  for (const auto& pair : pairs) default_fields.push_back(pair.field);
  // Every field of the pairs becomes a default field, so a word without a prefix searches all of
  // them.
  sorvik::QueryParser parser(fields.schema, std::move(default_fields), tokenizers);
  for (const auto& pair : pairs) parser.set_field_boost(pair.field, pair.boost);
  parser.set_conjunction_by_default();
  return parser;
}

sorvik::QueryParser build_doc_type_parser(const sorvik::TokenizerManager& tokenizers, const SearchFields& fields) {
  // Searches only the doc_type field, and sets no field boosts.
  return sorvik::QueryParser(fields.schema, {fields.doc_type}, tokenizers);
}

std::vector<std::string> collect_highlight_terms(const SearchFields& fields, const sorvik::Query& query,
                                                 std::span<const SearchField> requested,
                                                 const PreparedQuery& prepared) {
  // Only the three word fields are paired with a prefix; the character, id and user-hash fields
  // have no entry here.
  const sorvik::QualifiedField word_fields[] = {
      {fields.name, "name:"}, {fields.title, "title:"}, {fields.content, "content:"}};
  std::vector<std::string> terms;
  query.query_terms([&](const sorvik::Term& term, bool in_phrase) {
    sorvik::collect_qualified_term(word_fields, terms, term, in_phrase);
  });

  auto wanted = [&](SearchField code) {
    // When no codes are requested, every text field is wanted.
    return requested.empty() || std::find(requested.begin(), requested.end(), code) != requested.end();
  };
  const bool content = wanted(SearchField::Content), title = wanted(SearchField::Title),
             name = wanted(SearchField::Name);
  // Each phrase or bare word is added once for each wanted field, in the order content, title,
  // name: the word abc with only Title requested gives title:abc.
  auto add_typed = [&](const std::string& text) {
    if (content) terms.push_back("content:" + text);
    if (title) terms.push_back("title:" + text);
    if (name) terms.push_back("name:" + text);
  };
  for (const auto& phrase : prepared.phrases) add_typed(phrase);
  for (const auto& word : prepared.bare_words) add_typed(word);

  // Duplicates are dropped and the first occurrence is kept, so terms taken from the parsed query
  // stay ahead of the typed ones.
  std::unordered_set<std::string> seen;
  std::vector<std::string> unique;
  for (auto& term : terms) {
    if (seen.insert(term).second) unique.push_back(std::move(term));
  }
  return unique;
}

}  // namespace orvel::core::storage::search
