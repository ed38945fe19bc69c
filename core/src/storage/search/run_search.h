// The asynchronous entry of one search: it logs the request, answers
// nothing while a full rebuild runs (the index is being emptied and
// refilled), finds the threads of the browsing history when that scope is
// asked, and runs search_execute on the blocking pool.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"
#include "core/src/runtime/run_blocking.h"
#include "core/src/storage/db/store.h"
#include "core/src/storage/search/search_execute.h"
#include "core/src/storage/search/search_params.h"

namespace orvel::core::storage::search {

// The context of a failed read of the history's threads.
inline constexpr std::string_view kHistoryThreadsFailed = "查询串列表失败";

// A search of the open index. While a rebuild runs the outcome is empty
// with `rebuilding` set. Only the History scope reads `store` (without one
// it finds nothing), and looks only in the threads
// history_search_thread_ids names. Without an open index it fails with
// "搜索引擎未初始化". It fails with kSearchStopped when the awaiting call is
// cancelled (its client went away, its deadline passed) or the service
// begins to shut down before it ends.
asio::awaitable<base::Result<SearchOutcome>> run_search_query(SearchParams params,
                                                              std::shared_ptr<db::LocalStore> store);

// search_execute; a search that met damaged files of its index then starts
// the index's heal (index::heal_if_damaged) and answers its error.
// Blocking.
base::Result<SearchOutcome> execute_or_heal(SearchJob job, const std::shared_ptr<db::LocalStore>& store);

// What comes before the blocking search: either the job for it, or the
// search's result when it ends early (a rebuild runs, the history has no
// threads, no index is open, the history's read failed).
using StartedSearch = std::variant<SearchJob, base::Result<SearchOutcome>>;
asio::awaitable<StartedSearch> start_search_query(SearchParams params, std::shared_ptr<db::LocalStore> store);

// run_search_query, and then `then` with its result on the same blocking
// thread: a caller that goes on to blocking work (reading the hits' rows)
// hands over to the blocking pool once per search, not twice. The job, with
// the index handle, is released before `then` runs.
template <typename Then>
auto run_search_query_then(SearchParams params, std::shared_ptr<db::LocalStore> store, Then then)
    -> asio::awaitable<std::invoke_result_t<Then&, base::Result<SearchOutcome>>> {
  auto starting = start_search_query(std::move(params), store);
  StartedSearch started = co_await std::move(starting);
  if (auto* job = std::get_if<SearchJob>(&started)) {
    auto search = [job = std::move(*job), store = std::move(store), then = std::move(then)](std::stop_token stop) mutable {
      job.stop = std::move(stop);
      return then(execute_or_heal(std::move(job), store));
    };
    co_return co_await run_blocking_stoppable(std::move(search));
  }
  auto finish = [ended = std::get<base::Result<SearchOutcome>>(std::move(started)), then = std::move(then)]() mutable {
    return then(std::move(ended));
  };
  co_return co_await run_blocking(std::move(finish));
}

}  // namespace orvel::core::storage::search
