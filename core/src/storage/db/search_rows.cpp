/*
 * Reads threads, replies and my_posts rows for the search index and flags threads and replies as
 * indexed. The by-id loads share one template. It sorts and deduplicates the ids, asks for them in
 * chunks with a membership filter, and concatenates the rows. The other loads are single typed
 * queries with an optional filter, order or limit. mark_posts_indexed opens one transaction and
 * runs one UPDATE per id, counting successes and failures instead of stopping. Only beginning or
 * committing the transaction can fail the call.
 */
#include "core/src/storage/db/search_rows.h"

#include <algorithm>
#include <iterator>

#include "base/log.h"

namespace orvel::core::storage::db {

using models::db::MyPost;
using models::db::Reply;
using models::db::Thread;
using sql::exec_query;
using sql::path;

namespace {

constexpr std::string_view kSearchTarget = "orvel_core::grpc::search";

// Sets the flag row by row; a row that fails is logged and left clear.
void mark_rows(sql::Connection& conn, std::string_view sql, std::span<const std::int32_t> ids,
               std::string_view failure, IndexedMarks& marks) {
  for (const std::int32_t id : ids) {
    // Each id is its own statement with one bound integer. An id that no longer has a row still
    // succeeds with nothing changed and is counted as marked.
    if (auto done = conn.fetch_all(sql, {static_cast<std::int64_t>(id)}); !done) {
      base::log_warn(kSearchTarget, failure, {{"error", done.error().chain_text()}});
      // The failure is logged with the error's whole chain and counted; the loop goes on with the
      // next id.
      ++marks.failed;
    } else {
      ++marks.marked;
    }
  }
}

// The rows of model M whose key field is among `ids`, asked in chunks; each
// id once, so that an id given twice cannot come back twice.
template <class M, auto Key>
base::Result<std::vector<M>> rows_by_ids(LocalStore& store, std::span<const std::int32_t> ids) {
  std::vector<std::int32_t> unique(ids.begin(), ids.end());
  std::sort(unique.begin(), unique.end());
  // Sorting first lets std::unique drop every repeat: ids {7, 3, 7} become {3, 7}.
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  std::vector<M> found;
  // With 1200 unique ids the chunks start at 0, 500 and 1000, holding 500, 500 and 200 ids. Each
  // chunk of more than 64 ids is bound as a single JSON parameter by the filter writer.
  for (std::size_t at = 0; at < unique.size(); at += kRowsByIdChunk) {
    const std::span<const std::int32_t> chunk(unique.data() + at, std::min(kRowsByIdChunk, unique.size() - at));
    auto rows = exec_query(store, M::all_statement().filter(sql::path_in_i32_slice(path<Key>(), chunk)));
    // A failing chunk discards the rows already found by earlier chunks.
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::move(rows->begin(), rows->end(), std::back_inserter(found));
  }
  return found;
}

}  // namespace

base::Result<std::vector<Thread>> load_threads_by_ids(LocalStore& store, std::span<const std::int32_t> ids) {
  return rows_by_ids<Thread, &Thread::id>(store, ids);
}

base::Result<std::vector<Reply>> load_replies_by_ids(LocalStore& store, std::span<const std::int32_t> ids) {
  return rows_by_ids<Reply, &Reply::id>(store, ids);
}

base::Result<std::vector<MyPost>> load_my_posts_by_local_ids(LocalStore& store,
                                                             std::span<const std::int32_t> local_ids) {
  return rows_by_ids<MyPost, &MyPost::local_id>(store, local_ids);
}

base::Result<std::vector<std::int32_t>> history_search_thread_ids(LocalStore& store, std::uint64_t limit) {
  auto rows = exec_query(
      store, Thread::all_statement().order_by(path<&Thread::last_viewed_at>(), sql::Order::kDesc).limit(limit));
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::int32_t> ids;
  ids.reserve(rows->size());
  // Only the ids are kept, in the query's order of most recent last_viewed_at first.
  for (const auto& row : *rows) ids.push_back(row.id);
  return ids;
}

base::Result<std::vector<Thread>> load_all_threads(LocalStore& store) {
  return exec_query(store, Thread::all_statement());
}

base::Result<std::vector<Reply>> load_all_replies(LocalStore& store) {
  return exec_query(store, Reply::all_statement());
}

base::Result<std::vector<MyPost>> load_all_my_posts(LocalStore& store) {
  return exec_query(store, MyPost::all_statement());
}

base::Result<std::vector<Thread>> load_unindexed_threads(LocalStore& store) {
  return exec_query(store, Thread::all_statement().filter(sql::path_eq_i64(path<&Thread::indexed>(), 0)));
}

base::Result<std::vector<Reply>> load_unindexed_replies(LocalStore& store) {
  return exec_query(store, Reply::all_statement().filter(sql::path_eq_i64(path<&Reply::indexed>(), 0)));
}

base::Result<std::optional<Thread>> load_thread(LocalStore& store, std::int32_t thread_id) {
  auto rows = exec_query(store, Thread::all_statement().filter(sql::path_eq_i32(path<&Thread::id>(), thread_id)));
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<Thread>{};
  // The filter is on the key, so at most the first row is wanted.
  return std::optional<Thread>(std::move(rows->front()));
}

base::Result<std::vector<Reply>> load_thread_replies(LocalStore& store, std::int32_t thread_id) {
  return exec_query(store, Reply::all_statement().filter(sql::path_eq_i32(path<&Reply::thread_id>(), thread_id)));
}

base::Result<IndexedMarks> mark_posts_indexed(LocalStore& store, std::span<const std::int32_t> thread_ids,
                                              std::span<const std::int32_t> reply_ids) {
  auto tx = store.begin();
  if (!tx) return std::unexpected(std::move(tx.error()).context("开启 indexed 标记事务失败"));
  IndexedMarks marks;
  {
    // The braces end the connection's scope before commit is called.
    auto conn = tx->connection();
    if (!conn) return std::unexpected(std::move(conn.error()).context("开启 indexed 标记事务失败"));
    mark_rows(**conn, "UPDATE threads SET indexed = 1 WHERE id = ?1", thread_ids, "重建后标记 threads.indexed 失败",
              marks);
    mark_rows(**conn, "UPDATE replies SET indexed = 1 WHERE id = ?1", reply_ids, "重建后标记 replies.indexed 失败",
              marks);
  }
  // Row-level failures do not stop the commit; the marks made so far are committed together.
  if (auto st = tx->commit(); !st) return std::unexpected(std::move(st.error()).context("提交 indexed 标记失败"));
  return marks;
}

}  // namespace orvel::core::storage::db
