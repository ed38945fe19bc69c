// The query parsers of one search: which fields a search looks in and how
// much each weighs, and the filter on the kind of document.
//
// The word fields weigh four times their character fields, so that a
// whole-word match outranks the same characters found one by one. A field
// that the user names in the query ("title:abc") is searched even when the
// request did not choose it; a word field named so brings its character
// field along, at the same weight.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/src/storage/index/post_schema.h"
#include "search/src/query/query_parser.h"
#include "search/src/tokenizer/tokenizer_manager.h"

namespace orvel::core::storage::index {

// Where a search looks; the codes are those of the wire.
enum class SearchField : std::uint8_t { Title = 0, Name = 1, Content = 2, ThreadId = 3, Cookie = 4 };
// Which documents may match.
enum class SearchScope : std::uint8_t { ThreadsOnly = 0, All = 1, MyPosts = 2, History = 3 };
enum class SearchSortOrder : std::uint8_t { Relevance = 0, TimeDesc = 1, TimeAsc = 2 };

// The five fields in code order: what a search without chosen fields uses.
inline constexpr SearchField kAllSearchFields[] = {SearchField::Title, SearchField::Name, SearchField::Content,
                                                   SearchField::ThreadId, SearchField::Cookie};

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

}  // namespace orvel::core::storage::index
