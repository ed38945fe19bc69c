// The asynchronous entry of one search: it logs the request, answers
// nothing while a full rebuild runs (the index is being emptied and
// refilled), finds the threads of the browsing history when that scope is
// asked, and runs search_execute on the blocking pool.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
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

}  // namespace orvel::core::storage::index
