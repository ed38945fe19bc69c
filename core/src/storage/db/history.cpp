/*
 * Records, lists and clears where the user was in archived threads, all within the threads table.
 * touch_thread_view holds the thread's archive lock across its read and its update, so another
 * holder of the same lock cannot change the row in between. Listing and clearing are each a single
 * statement.
 */
#include "core/src/storage/db/history.h"

#include <algorithm>
#include <mutex>

#include "core/src/storage/db/thread.h"

namespace orvel::core::storage::db {

using models::db::Thread;
using models::db::ThreadUpdate;

base::Result<bool> touch_thread_view(LocalStore& store, std::int32_t thread_id, const ViewPosition& position) {
  std::lock_guard lock(thread_archive_lock(thread_id));
  auto row = load_archived_thread(store, thread_id);
  if (!row) return std::unexpected(std::move(row.error()).context("查询串失败"));
  if (!*row) return false;
  Thread& thread = **row;
  ThreadUpdate update(thread);
  update.last_viewed_at(position.viewed_at);
  // A page below 1 is stored as 1: page -3 gives 1, page 5 stays 5.
  update.set<&Thread::last_viewed_page>(static_cast<std::uint32_t>(std::max(position.page, 1)));
  if (position.top_reply_id) {
    update.last_viewed_reply_id(*position.top_reply_id != 0 ? position.top_reply_id : std::nullopt);
  }
  if (auto st = sql::exec_update(store, std::move(update)); !st) {
    return std::unexpected(std::move(st.error()).context("更新浏览历史失败"));
  }
  return true;
}

base::Result<std::vector<Thread>> list_viewed_threads(LocalStore& store, std::uint64_t limit) {
  auto rows = sql::exec_query(
      store, Thread::all_statement().order_by(sql::path<&Thread::last_viewed_at>(), sql::Order::kDesc).limit(limit));
  if (!rows) return std::unexpected(std::move(rows.error()).context("查询浏览历史失败"));
  std::erase_if(*rows, [](const Thread& t) { return !t.last_viewed_at; });
  return rows;
}

base::Result<std::uint64_t> clear_view_history(LocalStore& store) {
  auto cleared = store.fetch_all(
      "UPDATE threads SET last_viewed_at = NULL, last_viewed_page = NULL WHERE last_viewed_at IS NOT NULL "
      "RETURNING id");
  if (!cleared) return std::unexpected(std::move(cleared.error()).context("清空浏览历史失败"));
  // RETURNING id yields one row per updated thread, so the row count is the number cleared.
  return cleared->size();
}

}  // namespace orvel::core::storage::db
