/*
 * Turns a SearchRequest's numbers into one SearchParams and builds the SearchHit, SearchResponse
 * and SearchIndexStatusResponse messages the handlers send back. search_params_from_wire chooses
 * the scope first, because the sort depends on it. It then keeps the field codes that fall in
 * range and replaces a zero limit with the default. The builders only copy or move their inputs
 * into the messages, apart from setting the zero-score sign and cutting the total to 32 bits.
 */
#include "core/src/handlers/search_wire.h"

#include <utility>

#include "core/src/handlers/converters.h"

namespace orvel::core::handlers {

using storage::search::SearchField;
using storage::search::SearchParams;
using storage::search::SearchScope;
using storage::search::SearchSortOrder;

SearchScope search_scope_from_wire(std::int32_t scope) {
  switch (scope) {
    case 1:
      return SearchScope::ThreadsOnly;
    case 2:
      return SearchScope::MyPosts;
    case 3:
      return SearchScope::History;
    default:
      return SearchScope::All;
  }
}

// Own posts can only be ordered by time, so Relevance is never picked for them: sort 0 gives
// TimeDesc under MyPosts but Relevance under All, while sort 2 gives TimeAsc under both.
SearchSortOrder search_sort_from_wire(std::int32_t sort, SearchScope scope) {
  if (scope == SearchScope::MyPosts) return sort == 2 ? SearchSortOrder::TimeAsc : SearchSortOrder::TimeDesc;
  if (sort == 1) return SearchSortOrder::TimeDesc;
  if (sort == 2) return SearchSortOrder::TimeAsc;
  return SearchSortOrder::Relevance;
}

std::vector<SearchField> search_fields_from_wire(std::span<const std::int32_t> codes) {
  std::vector<SearchField> fields;
  for (const auto code : codes) {
    // A code that passes the range test is cast directly, so wire code n becomes the SearchField
    // whose value is n.
    if (code >= 0 && code <= 4) fields.push_back(static_cast<SearchField>(code));
  }
  return fields;
}

std::uint32_t search_limit_from_wire(std::int32_t limit) {
  // The cast keeps the bits, so a negative limit becomes a large one: -1 gives 4294967295.
  const auto unsigned_limit = static_cast<std::uint32_t>(limit);
  return unsigned_limit == 0 ? storage::search::kDefaultSearchLimit : unsigned_limit;
}

SearchParams search_params_from_wire(const v1::SearchRequest& request) {
  SearchParams params;
  params.query = request.query();
  params.scope = search_scope_from_wire(request.scope());
  params.sort = search_sort_from_wire(request.sort_order(), params.scope);
  // The repeated field is copied into a contiguous vector so it can be passed to
  // search_fields_from_wire as a span.
  const std::vector<std::int32_t> codes(request.search_fields().begin(), request.search_fields().end());
  params.fields = search_fields_from_wire(codes);
  // The limit passes through int32 and back to uint32, and its bits are unchanged along the way.
  params.limit = search_limit_from_wire(static_cast<std::int32_t>(request.limit()));
  params.offset = request.offset();
  return params;
}

v1::SearchHit search_hit(std::int32_t id, std::string doc_type, std::int32_t thread_id, float score,
                         std::int32_t page, std::optional<v1::Post> post) {
  v1::SearchHit out;
  out.set_id(id);
  out.set_doc_type(std::move(doc_type));
  out.set_thread_id(thread_id);
  if (post) *out.mutable_post() = std::move(*post);
  // -0.0F == 0.0F is true, so both zeros go out as +0.0F, and every other score passes unchanged.
  out.set_score(score == 0.0F ? 0.0F : score);
  out.set_page(page);
  return out;
}

v1::SearchResponse search_response(std::vector<v1::SearchHit> hits, std::vector<std::string> terms, bool rebuilding,
                                   std::uint64_t total) {
  v1::SearchResponse out;
  // Reserving first means the repeated field grows only once as the hits are moved in.
  out.mutable_hits()->Reserve(static_cast<int>(hits.size()));
  for (auto& hit : hits) *out.add_hits() = std::move(hit);
  for (auto& term : terms) out.add_terms(std::move(term));
  out.set_rebuilding(rebuilding);
  // The total is cut to its low 32 bits, so 4294967301 (2^32 + 5) is sent as 5.
  out.set_total(low_32_bits(total));
  return out;
}

v1::SearchIndexStatusResponse search_index_status_response(bool available, bool rebuilding,
                                                           const storage::index::RebuildStatus* last,
                                                           std::optional<std::uint64_t> doc_count,
                                                           std::string_view commit_error) {
  v1::SearchIndexStatusResponse out;
  out.set_available(available);
  out.set_rebuilding(rebuilding);
  // When no rebuild has ended yet, the success and error fields keep their defaults.
  if (last != nullptr) {
    out.set_last_rebuild_success(last->success);
    out.set_last_rebuild_error(last->message);
  }
  // Without an index the document count is never set, so it reads as 0 on the wire.
  if (doc_count) out.set_document_count(*doc_count);
  out.set_last_commit_error(std::string(commit_error));
  return out;
}

}  // namespace orvel::core::handlers
