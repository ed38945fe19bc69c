/*
 * Fills in the shown fields of a bookmark and reads the favourites table. lookup_thread_meta reads
 * the archived thread row once and lets given_or choose each text field from the caller or that
 * row, then reads the forum row only when a forum number is known. Both favourite listings share
 * one unordered read of every row.
 */
#include "core/src/storage/db/favorite.h"

#include <algorithm>
#include <optional>

#include "base/log.h"

namespace orvel::core::storage::db {

using models::db::Favorite;
using models::db::Forum;
using models::db::Thread;
using sql::exec_query;
using sql::path;
using sql::path_eq_i32;

namespace {

// A non-empty given text wins; otherwise the field named by the member pointer is copied from the
// row, and with no row the result is empty.
std::string given_or(std::string_view given, const std::optional<Thread>& row,
                     std::string Thread::*field) {
  if (!given.empty()) return std::string(given);
  if (row) return (*row).*field;
  return {};
}

}  // namespace

ThreadMeta lookup_thread_meta(LocalStore& store, std::int32_t thread_id, std::int32_t forum_id,
                              std::string_view title, std::string_view user_hash,
                              std::string_view name) {
  std::optional<Thread> row;
  auto threads =
      exec_query(store, Thread::all_statement().filter(path_eq_i32(path<&Thread::id>(), thread_id)));
  if (!threads) {
    base::log_warn(kStoreLogTarget, "反查串元信息(Thread)失败，将使用传入/默认值",
                   {{"error", threads.error().chain_text()}, {"thread_id", thread_id}});
  } else if (!threads->empty()) {
    row = std::move(threads->front());
  }

  ThreadMeta meta;
  meta.user_hash = given_or(user_hash, row, &Thread::user_hash);
  meta.name = given_or(name, row, &Thread::name);
  meta.title = given_or(title, row, &Thread::title);
  // The caller's number wins unless it is 0: forum_id 0 with an archived row in forum 4 gives 4,
  // while 0 with no row stays 0 and skips the forum read below.
  meta.forum_id = forum_id != 0 ? forum_id : row ? row->forum_id : 0;
  if (meta.forum_id == 0) return meta;

  auto forums =
      exec_query(store, Forum::all_statement().filter(path_eq_i32(path<&Forum::id>(), meta.forum_id)));
  if (!forums) {
    base::log_warn(kStoreLogTarget, "反查串版块名失败，将使用空版块名",
                   {{"error", forums.error().chain_text()}, {"forum_id", meta.forum_id}});
  } else if (!forums->empty()) {
    // When several rows match, the last one read supplies the name.
    meta.forum_name = std::move(forums->back().name);
  }
  return meta;
}

namespace {

base::Result<std::vector<Favorite>> all_favorites(LocalStore& store) {
  return base::with_context(exec_query(store, Favorite::all_statement()), "查询星标列表失败");
}

}  // namespace

base::Result<std::vector<Favorite>> list_favorites(LocalStore& store) {
  auto rows = all_favorites(store);
  if (!rows) return rows;
  std::stable_sort(rows->begin(), rows->end(),
                   [](const Favorite& a, const Favorite& b) { return a.cached_at < b.cached_at; });
  return rows;
}

base::Result<std::unordered_set<std::int32_t>> list_favorite_thread_ids(LocalStore& store) {
  auto rows = all_favorites(store);
  // The error is moved into a new unexpected because this function's value type differs from that
  // of all_favorites.
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::unordered_set<std::int32_t> ids;
  ids.reserve(rows->size());
  // A thread favourited twice appears once in the set.
  for (const auto& f : *rows) ids.insert(f.thread_id);
  return ids;
}

}  // namespace orvel::core::storage::db
