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
#include <string>
#include <string_view>
#include <vector>

#include "core/src/storage/index/post_schema.h"
#include "core/src/storage/search/query_prep.h"
#include "search/src/query/query_parser.h"
#include "search/src/tokenizer/tokenizer_manager.h"

namespace orvel::core::storage::index {

// Where a search looks; the codes are those of the wire.
enum class SearchField : std::uint8_t { Title = 0, Name = 1, Content = 2, ThreadId = 3, Cookie = 4 };
// Which documents may match.
enum class SearchScope : std::uint8_t { ThreadsOnly = 0, All = 1, MyPosts = 2, History = 3 };
enum class SearchSortOrder : std::uint8_t { Relevance = 0, TimeDesc = 1, TimeAsc = 2 };

// The request's numbers as a search takes them. The wire numbers scopes
// differently: 0 (and anything unknown) is All, 1 ThreadsOnly, 2 MyPosts,
// 3 History. Sort: 1 TimeDesc, 2 TimeAsc, else Relevance; own posts have
// no relevance order and list newest first unless 2 asks otherwise.
SearchScope search_scope_from_wire(std::int32_t scope);
SearchSortOrder search_sort_from_wire(std::int32_t sort, SearchScope scope);
// Codes outside 0 to 4 are dropped; order and repeats are kept.
std::vector<SearchField> search_fields_from_wire(std::span<const std::int32_t> codes);
// Limit and offset are unsigned on the wire's 32 bits; limit 0 asks for
// the default page of 30.
inline constexpr std::uint32_t kDefaultSearchLimit = 30;
std::uint32_t search_limit_from_wire(std::int32_t limit);
inline std::uint32_t search_offset_from_wire(std::int32_t offset) { return static_cast<std::uint32_t>(offset); }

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

// The texts the front end marks in the hits: the words of the word fields
// that the query looks for ("title:" and the word), then each phrase and
// bare word under every requested text field (content, title, name; all
// three when none was requested), each text once, first place kept.
std::vector<std::string> collect_highlight_terms(const SearchFields& fields, const sorvik::Query& query,
                                                 std::span<const SearchField> requested,
                                                 const search::PreparedQuery& prepared);

}  // namespace orvel::core::storage::index
