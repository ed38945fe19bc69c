/*
 * Carries one search from the async caller to the blocking pool. start_search_query does the
 * checks on the async side (logging, the rebuild flag, the history's thread ids, opening the
 * index) and yields either a SearchJob or a finished result. run_search_query returns a finished
 * result at once. Otherwise it runs execute_or_heal under run_blocking_stoppable, and the job
 * carries that task's stop token into search_execute.
 */
#include "core/src/storage/search/run_search.h"

#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "core/src/runtime/run_blocking.h"
#include "core/src/storage/db/search_rows.h"
#include "core/src/storage/index/rebuild.h"

namespace orvel::core::storage::search {
namespace {

std::string_view logged_scope_name(SearchScope scope) {
  switch (scope) {
    case SearchScope::ThreadsOnly: return "ThreadsOnly";
    case SearchScope::All: return "All";
    case SearchScope::MyPosts: return "MyPosts";
    case SearchScope::History: return "History";
  }
  // Reached only by a value outside the listed enumerators; the log then shows the default name.
  return "All";
}

std::string_view logged_sort_name(SearchSortOrder sort) {
  switch (sort) {
    case SearchSortOrder::Relevance: return "Relevance";
    case SearchSortOrder::TimeDesc: return "TimeDesc";
    case SearchSortOrder::TimeAsc: return "TimeAsc";
  }
  return "Relevance";
}

// "[0, 2]": the chosen field codes as the debug log shows them, each once
// (as the search takes them), however often the request repeats one.
std::string logged_field_codes(std::span<const SearchField> codes) {
  const std::vector<SearchField> fields = merged_search_fields(codes);
  std::string out = "[";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(static_cast<unsigned>(fields[i]));
  }
  return out + "]";
}

}  // namespace

asio::awaitable<StartedSearch> start_search_query(SearchParams params, std::shared_ptr<db::LocalStore> store) {
  base::log_debug(kSearchLogTarget, "收到查询请求",
                  {{"query", params.query},
                   {"scope", logged_scope_name(params.scope)},
                   {"sort", logged_sort_name(params.sort)},
                   {"fields", logged_field_codes(params.fields)},
                   {"limit", params.limit},
                   {"offset", params.offset}});
  // The rebuild is checked before anything else, so no history read and no index load happen while
  // it runs; the answer is a success with `rebuilding` set, not an error.
  if (index::REBUILD_IN_PROGRESS.load()) {
    base::log_debug(kSearchLogTarget, "索引重建中，跳过查询", {{"query", params.query}});
    SearchOutcome skipped;
    skipped.rebuilding = true;
    co_return base::Result<SearchOutcome>(std::move(skipped));
  }

  std::optional<std::vector<std::int32_t>> thread_ids;
  if (params.scope == SearchScope::History) {
    if (store == nullptr) co_return base::Result<SearchOutcome>(SearchOutcome{});
    // The lambda holds its own copy of the store pointer, so the store outlives the blocking read
    // even if the caller lets go.
    auto read = [store] { return db::history_search_thread_ids(*store); };
    auto ids = co_await run_blocking(std::move(read));
    if (!ids) {
      co_return base::Result<SearchOutcome>(
          std::unexpected(std::move(ids.error()).context(std::string(kHistoryThreadsFailed))));
    }
    // A history with no threads ends the search before the index is even opened.
    if (ids->empty()) co_return base::Result<SearchOutcome>(SearchOutcome{});
    thread_ids = std::move(*ids);
  }

  auto open = index::load_search_index();
  if (open == nullptr) {
    co_return base::Result<SearchOutcome>(base::make_error(std::string(index::kIndexNotInitialized)));
  }
  // The stop token is left empty here; the blocking task fills it in.
  co_return SearchJob{std::move(params), std::move(thread_ids), std::move(open), {}};
}

base::Result<SearchOutcome> execute_or_heal(SearchJob job, const std::shared_ptr<db::LocalStore>& store) {
  // The job moves into search_execute, so the index it searched is kept here for the heal.
  std::shared_ptr<const index::SearchIndex> searched = job.index;
  auto outcome = search_execute(std::move(job));
  // The heal's own result is dropped: the caller always gets the search's error.
  if (!outcome) (void)index::heal_if_damaged(store, searched, outcome.error());
  return outcome;
}

asio::awaitable<base::Result<SearchOutcome>> run_search_query(SearchParams params,
                                                              std::shared_ptr<db::LocalStore> store) {
  auto starting = start_search_query(std::move(params), store);
  StartedSearch started = co_await std::move(starting);
  if (auto* ended = std::get_if<base::Result<SearchOutcome>>(&started)) co_return std::move(*ended);
  // The job, and with it the index handle, belongs to the blocking task and
  // is released when it ends.
  auto search = [job = std::get<SearchJob>(std::move(started)), store = std::move(store)](std::stop_token stop) mutable {
    // The pool's token reaches search_execute through the job, where the test hold, the queue
    // check and the collectors watch it.
    job.stop = std::move(stop);
    return execute_or_heal(std::move(job), store);
  };
  co_return co_await run_blocking_stoppable(std::move(search));
}

}  // namespace orvel::core::storage::search
