#include "core/src/storage/db/search_rows.h"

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
    if (auto done = conn.fetch_all(sql, {static_cast<std::int64_t>(id)}); !done) {
      base::log_warn(kSearchTarget, failure, {{"error", done.error().chain_text()}});
      ++marks.failed;
    } else {
      ++marks.marked;
    }
  }
}

}  // namespace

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
    auto conn = tx->connection();
    if (!conn) return std::unexpected(std::move(conn.error()).context("开启 indexed 标记事务失败"));
    mark_rows(**conn, "UPDATE threads SET indexed = 1 WHERE id = ?1", thread_ids, "重建后标记 threads.indexed 失败",
              marks);
    mark_rows(**conn, "UPDATE replies SET indexed = 1 WHERE id = ?1", reply_ids, "重建后标记 replies.indexed 失败",
              marks);
  }
  if (auto st = tx->commit(); !st) return std::unexpected(std::move(st.error()).context("提交 indexed 标记失败"));
  return marks;
}

}  // namespace orvel::core::storage::db
