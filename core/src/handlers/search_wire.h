// The Search group's wire: the request's numbers as a search takes them,
// and the hits, pages and index state as the front end reads them.
//
// A SearchRequest becomes one SearchParams here, once; every layer below
// the handler takes that value whole.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/proto/core/v1/core.pb.h"
#include "core/src/storage/index/rebuild.h"
#include "core/src/storage/search/search_params.h"

namespace orvel::core::handlers {

namespace v1 = ::core::v1;

// The wire numbers scopes differently from the search: 0 (and anything
// unknown) is All, 1 ThreadsOnly, 2 MyPosts, 3 History. Sort: 1 TimeDesc,
// 2 TimeAsc, else Relevance; own posts have no relevance order and list
// newest first unless 2 asks otherwise.
storage::search::SearchScope search_scope_from_wire(std::int32_t scope);
storage::search::SearchSortOrder search_sort_from_wire(std::int32_t sort, storage::search::SearchScope scope);
// Codes outside 0 to 4 are dropped, the others kept in their order, repeats
// included (the search merges them).
std::vector<storage::search::SearchField> search_fields_from_wire(std::span<const std::int32_t> codes);
// Limit and offset are unsigned on the wire's 32 bits; limit 0 asks for
// the default page of 30.
std::uint32_t search_limit_from_wire(std::int32_t limit);
inline std::uint32_t search_offset_from_wire(std::int32_t offset) { return static_cast<std::uint32_t>(offset); }

// The request as the search takes it: the numbers mapped as above, the
// text as it came.
storage::search::SearchParams search_params_from_wire(const v1::SearchRequest& request);

// One hit; a ghost (its row is gone) has no post. A zero score goes out as
// +0.0: a float field is left out when it is 0, but libprotobuf looks at
// the bits and would write -0.0 (a score of 0 times a negative boost).
v1::SearchHit search_hit(std::int32_t id, std::string doc_type, std::int32_t thread_id, float score,
                         std::int32_t page, std::optional<v1::Post> post);
// total: every match, sent as its low 32 bits.
v1::SearchResponse search_response(std::vector<v1::SearchHit> hits, std::vector<std::string> terms, bool rebuilding,
                                   std::uint64_t total);

// The index's state: whether one is open, whether a rebuild runs, the
// outcome of the last rebuild (null when none ended yet), the live
// documents (nothing without an index) and the last commit's error (empty
// when it succeeded).
v1::SearchIndexStatusResponse search_index_status_response(bool available, bool rebuilding,
                                                           const storage::index::RebuildStatus* last,
                                                           std::optional<std::uint64_t> doc_count,
                                                           std::string_view commit_error);

}  // namespace orvel::core::handlers
