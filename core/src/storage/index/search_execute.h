// One search of the post index, start to end: the reader refreshed so that
// every commit so far is seen, the request turned into one query over the
// chosen fields and scope, a page of hits in relevance or time order, the
// identity of each hit read from the document store, the count of every
// match, and the words the front end highlights.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/src/storage/index/scoped_query.h"
#include "core/src/storage/index/search_index.h"

namespace orvel::core::storage::index {

// The largest page a search answers; a larger limit is cut to it.
inline constexpr std::uint64_t kMaxSearchLimit = 500;

struct SearchParams {
  std::string query;                  // as the user typed it
  std::vector<SearchField> fields;    // empty: all five
  std::optional<std::vector<std::int32_t>> thread_ids;  // History only: the threads whose posts may match
  std::uint64_t limit = 0;            // 0 answers one hit; above kMaxSearchLimit, kMaxSearchLimit
  std::uint64_t offset = 0;           // best hits skipped
  SearchScope scope = SearchScope::All;
  SearchSortOrder sort = SearchSortOrder::Relevance;
  std::shared_ptr<const SearchIndex> index;  // never null
};

struct SearchHitRecord {
  std::string doc_type;  // "thread", "reply" or "my_post"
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

// Blocking: runs on a thread of the blocking pool, never on an asynchronous
// worker.
base::Result<SearchOutcome> search_execute(SearchParams params);

}  // namespace orvel::core::storage::index
