// One search of the post index, start to end: the reader refreshed so that
// every commit so far is seen, the request turned into one query over the
// chosen fields and scope, a page of hits in relevance or time order, the
// identity of each hit read from the document store, the count of every
// match, and the words the front end highlights.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/src/storage/search/search_params.h"

namespace orvel::core::storage::search {

struct SearchHitRecord {
  std::optional<index::DocKind> kind;  // nothing: the index stored a text that names no kind
  std::int32_t id = 0;
  std::int32_t thread_id = 0;
  float score = 0.0F;  // 0 in the time orders
  friend bool operator==(const SearchHitRecord&, const SearchHitRecord&) = default;
};

struct SearchOutcome {
  std::vector<SearchHitRecord> hits;          // in hit order
  std::vector<std::string> highlight_terms;
  std::uint32_t total_count = 0;              // every match, not only the page
  bool rebuilding = false;                    // the search was skipped: a full rebuild runs
};

// The failure of a search whose stop was requested before it ended.
inline constexpr std::string_view kSearchStopped = "搜索已中止";
bool is_search_stopped(const base::Error& error);

// Blocking: runs on a thread of the blocking pool, never on an asynchronous
// worker. Looks at job.stop before the query is built, before the walk of
// each segment and every few hundred matches of it: a stopped search fails
// with kSearchStopped within microseconds.
base::Result<SearchOutcome> search_execute(SearchJob job);

// Tests of the running service only: from now on a search whose text is
// `query` waits at the start of search_execute until its stop is requested
// or `bound` has passed (so that a stop that never comes cannot hang a
// test), then goes on as any search. It logs kSearchHeld when it begins to
// wait and kSearchLetGo, with "stopped", when the wait ends.
void set_search_hold_for_testing(std::string query, std::chrono::milliseconds bound);
inline constexpr std::string_view kSearchHeld = "查询按测试要求挂起，等待中止";
inline constexpr std::string_view kSearchLetGo = "挂起的查询结束等待";

}  // namespace orvel::core::storage::search
