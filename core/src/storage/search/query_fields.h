// The fields of one search and the parsers over them: which fields a
// search looks in and how much each weighs, the parser of the filter on
// the kind of document, and the words the front end highlights.
//
// The word fields weigh four times their character fields, so that a
// whole-word match outranks the same characters found one by one. A field
// that the user names in the query ("title:abc") is searched even when the
// request did not choose it; a word field named so brings its character
// field along, at the same weight.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/storage/index/post_schema.h"
#include "core/src/storage/search/query_prep.h"
#include "core/src/storage/search/search_params.h"
#include "search/src/query/query_parser.h"
#include "search/src/tokenizer/tokenizer_manager.h"

namespace orvel::core::storage::search {

using index::SearchFields;

// The weight of a field the user names in the query, and of the word
// fields and number fields of the chosen codes.
inline constexpr float kPrimaryFieldBoost = 2.0F;
// The weight of the character fields of the chosen codes.
inline constexpr float kCharFieldBoost = 0.5F;

struct FieldBoost {
  sorvik::Field field;
  float boost = 1.0F;
  friend bool operator==(const FieldBoost&, const FieldBoost&) = default;
};

// The fields named before the first colon of a word of the advanced text
// ("id", "thread_id", "name", "title", "content", "cookie", "user_hash",
// exactly), each once, in schema order.
std::vector<sorvik::Field> fields_named_in_query(const SearchFields& fields, std::string_view word_query);

// The default fields with their boosts: each code's fields in code order
// (repeats kept), then the named fields
// not among them yet, at kPrimaryFieldBoost.
std::vector<FieldBoost> scoped_field_boosts(const SearchFields& fields, std::span<const SearchField> codes,
                                            std::string_view word_query);

// A parser over the post schema whose default fields and boosts are
// scoped_field_boosts and whose clauses are required unless written
// otherwise. Cannot fail.
sorvik::QueryParser build_scoped_query_parser(const sorvik::TokenizerManager& tokenizers,
                                              std::span<const SearchField> codes, const SearchFields& fields,
                                              std::string_view word_query);

// The parser of the scope filter: the field doc_type only, nothing else set.
sorvik::QueryParser build_doc_type_parser(const sorvik::TokenizerManager& tokenizers, const SearchFields& fields);

// The texts the front end marks in the hits: the words of the word fields
// that the query looks for ("title:" and the word), then each phrase and
// bare word under every requested text field (content, title, name; all
// three when none was requested), each text once, first place kept.
std::vector<std::string> collect_highlight_terms(const SearchFields& fields, const sorvik::Query& query,
                                                 std::span<const SearchField> requested,
                                                 const PreparedQuery& prepared);

}  // namespace orvel::core::storage::search
