// One search request as the layers below the handler take it: built once
// from the wire by the Search handler and passed down whole to the engine
// call, so that no hop takes it apart into positional arguments.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/storage/index/search_index.h"

namespace orvel::core::storage::search {

// The log target of every step of a search below the handler.
inline constexpr std::string_view kSearchLogTarget = "orvel_core::storage::search";

// Where a search looks; the codes are those of the wire.
enum class SearchField : std::uint8_t { Title = 0, Name = 1, Content = 2, ThreadId = 3, Cookie = 4 };
// Which documents may match.
enum class SearchScope : std::uint8_t { ThreadsOnly = 0, All = 1, MyPosts = 2, History = 3 };
enum class SearchSortOrder : std::uint8_t { Relevance = 0, TimeDesc = 1, TimeAsc = 2 };

// The five fields in code order: what a search without chosen fields uses.
inline constexpr SearchField kAllSearchFields[] = {SearchField::Title, SearchField::Name, SearchField::Content,
                                                   SearchField::ThreadId, SearchField::Cookie};

// The codes, each once, in the order they first appear. A repeated code
// adds nothing to where a search looks, while every copy would add its
// fields to the parser's and a clause to every word and phrase.
inline std::vector<SearchField> merged_search_fields(std::span<const SearchField> codes) {
  std::vector<SearchField> merged;
  for (const SearchField code : codes) {
    if (std::find(merged.begin(), merged.end(), code) == merged.end()) merged.push_back(code);
  }
  return merged;
}

// The page a request without a limit asks for.
inline constexpr std::uint32_t kDefaultSearchLimit = 30;
// The largest page a search answers; a larger limit is cut to it.
inline constexpr std::uint64_t kMaxSearchLimit = 500;

struct SearchParams {
  std::string query;                // as the user typed it
  std::vector<SearchField> fields;  // empty: all five; a repeat counts once
  std::uint64_t limit = kDefaultSearchLimit;  // 0 answers one hit; above kMaxSearchLimit, kMaxSearchLimit
  std::uint64_t offset = 0;                   // best hits skipped
  SearchScope scope = SearchScope::All;
  SearchSortOrder sort = SearchSortOrder::Relevance;
};

// What the blocking search takes: the request, and what its asynchronous
// start found for it.
struct SearchJob {
  SearchParams params;
  std::optional<std::vector<std::int32_t>> thread_ids;  // History only: the threads whose posts may match
  std::shared_ptr<const index::SearchIndex> index;       // never null
  // Requested once nobody waits for the answer (the caller went away, its
  // deadline passed, the service is stopping): the search then ends early
  // with kSearchStopped.
  std::stop_token stop;
};

}  // namespace orvel::core::storage::search
