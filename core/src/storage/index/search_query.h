// The asynchronous entry of one search: it logs the request, answers
// nothing while a full rebuild runs (the index is being emptied and
// refilled), finds the threads of the browsing history when that scope is
// asked, and runs search_execute on the blocking pool.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "core/src/runtime/run_blocking.h"
#include "core/src/storage/db/store.h"
#include "core/src/storage/index/search_execute.h"

namespace orvel::core::storage::index {

inline constexpr std::string_view kSearchStorageTarget = "orvel_core::storage::search";
// The context of a failed read of the history's threads.
inline constexpr std::string_view kHistoryThreadsFailed = "查询串列表失败";

// A search of the open index. While a rebuild runs the outcome is empty
// with `rebuilding` set. The History scope needs `store` (without one it
// finds nothing) and looks only in the threads history_search_thread_ids
// names. Without an open index it fails with "搜索引擎未初始化".
asio::awaitable<base::Result<SearchOutcome>> run_search_query(std::string query, std::vector<SearchField> fields,
                                                              std::uint64_t limit, std::uint64_t offset,
                                                              std::shared_ptr<db::LocalStore> store,
                                                              SearchScope scope, SearchSortOrder sort);

// What comes before the blocking search: either the search's parameters,
// or the search's result when it ends early (a rebuild runs, the history
// has no threads, no index is open, the history's read failed).
using StartedSearch = std::variant<SearchParams, base::Result<SearchOutcome>>;
asio::awaitable<StartedSearch> start_search_query(std::string query, std::vector<SearchField> fields,
                                                  std::uint64_t limit, std::uint64_t offset,
                                                  std::shared_ptr<db::LocalStore> store, SearchScope scope,
                                                  SearchSortOrder sort);

// run_search_query, and then `then` with its result on the same blocking
// thread: a caller that goes on to blocking work (reading the hits' rows)
// hands over to the blocking pool once per search, not twice. The search's
// parameters, with the index handle, are released before `then` runs.
template <typename Then>
auto run_search_query_then(std::string query, std::vector<SearchField> fields, std::uint64_t limit,
                           std::uint64_t offset, std::shared_ptr<db::LocalStore> store, SearchScope scope,
                           SearchSortOrder sort, Then then)
    -> asio::awaitable<std::invoke_result_t<Then&, base::Result<SearchOutcome>>> {
  auto starting = start_search_query(std::move(query), std::move(fields), limit, offset, std::move(store), scope, sort);
  StartedSearch started = co_await std::move(starting);
  if (auto* params = std::get_if<SearchParams>(&started)) {
    auto search = [params = std::move(*params), then = std::move(then)]() mutable {
      return then(search_execute(std::move(params)));
    };
    co_return co_await run_blocking(std::move(search));
  }
  auto finish = [ended = std::get<base::Result<SearchOutcome>>(std::move(started)), then = std::move(then)]() mutable {
    return then(std::move(ended));
  };
  co_return co_await run_blocking(std::move(finish));
}

}  // namespace orvel::core::storage::index
