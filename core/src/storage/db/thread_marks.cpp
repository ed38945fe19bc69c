/*
 * Implements the favourite and blocked-thread lists once, as templates over MarkKind, and
 * instantiates them for both kinds at the end. The table comes from ThreadMark<Kind>, and failures
 * are wrapped with that kind's kMarkTexts entries. Saving is a single upsert statement. Checking
 * removes duplicate ids and queries in chunks. Clearing counts before it deletes, so an empty list
 * is never written to.
 */
#include "core/src/storage/db/thread_marks.h"

#include <algorithm>
#include <string>
#include <unordered_set>

namespace orvel::core::storage::db {

using models::db::MarkKind;
using models::db::ThreadMark;
using sql::exec_count;
using sql::exec_delete;
using sql::exec_query;
using sql::path;
using sql::path_eq_i32;
using sql::path_in_i32_slice;

namespace {

// On a conflict on thread_id every column but cached_at is updated; cached_at is left out of the
// SET list, so the row keeps the time of its first insert. Placeholders ?1 to ?8 follow the column
// list, and save_thread_mark must bind its values in that same order.
template <MarkKind Kind>
std::string upsert_sql() {
  const std::string table(sql::ModelTraits<ThreadMark<Kind>>::kTable);
  return "INSERT INTO " + table +
         " (thread_id, forum_id, forum_name, user_hash, name, title, note, cached_at) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
         "ON CONFLICT(thread_id) DO UPDATE SET forum_id = excluded.forum_id, "
         "forum_name = excluded.forum_name, user_hash = excluded.user_hash, name = excluded.name, "
         "title = excluded.title, note = excluded.note";
}

}  // namespace

template <MarkKind Kind>
base::Status save_thread_mark(LocalStore& store, const ThreadMark<Kind>& entry) {
  // Built once per kind, on the first call; initialisation of a function-local static is
  // thread-safe, so concurrent first saves share one string.
  static const std::string statement = upsert_sql<Kind>();
  // Runs the upsert through fetch_all and ignores any rows it yields; the eight values match the
  // column order of upsert_sql.
  auto done = store.fetch_all(statement, {sql::SqlValue(std::int64_t{entry.thread_id}),
                                          sql::SqlValue(std::int64_t{entry.forum_id}),
                                          sql::SqlValue(entry.forum_name), sql::SqlValue(entry.user_hash),
                                          sql::SqlValue(entry.name), sql::SqlValue(entry.title),
                                          sql::SqlValue(entry.note), sql::SqlValue(entry.cached_at)});
  if (!done) return std::unexpected(std::move(done.error()).context(std::string(kMarkTexts<Kind>.write)));
  return {};
}

template <MarkKind Kind>
base::Status remove_thread_mark(LocalStore& store, std::int32_t thread_id) {
  using M = ThreadMark<Kind>;
  // A thread without an entry deletes nothing, and the call still succeeds.
  auto removed = exec_delete(store, sql::DeleteStatement<M>{path_eq_i32(path<&M::thread_id>(), thread_id)});
  if (!removed) return std::unexpected(std::move(removed.error()).context(std::string(kMarkTexts<Kind>.remove)));
  return {};
}

template <MarkKind Kind>
base::Result<bool> has_thread_mark(LocalStore& store, std::int32_t thread_id) {
  using M = ThreadMark<Kind>;
  // Counts matching rows instead of loading them; a failure is returned without a context text.
  auto n = exec_count(store, M::all_statement().filter(path_eq_i32(path<&M::thread_id>(), thread_id)));
  if (!n) return std::unexpected(std::move(n.error()));
  return *n > 0;
}

template <MarkKind Kind>
base::Result<std::vector<std::int32_t>> check_thread_marks(LocalStore& store, std::span<const std::int32_t> ids) {
  using M = ThreadMark<Kind>;
  // Each id once, so that an id asked twice (in two chunks) comes back once.
  std::vector<std::int32_t> unique;
  unique.reserve(ids.size());
  std::unordered_set<std::int32_t> seen;
  seen.reserve(ids.size());
  // Keeps the first occurrence of each id, so the input [7, 3, 7] is asked as [7, 3].
  for (const std::int32_t id : ids) {
    if (seen.insert(id).second) unique.push_back(id);
  }
  std::vector<std::int32_t> found;
  // 1200 distinct ids run three queries, of 500, 500 and 200 ids; an empty input runs none and
  // returns an empty list.
  for (std::size_t at = 0; at < unique.size(); at += kCheckChunk) {
    const std::span<const std::int32_t> chunk(unique.data() + at, std::min(kCheckChunk, unique.size() - at));
    auto rows = exec_query(store, M::all_statement().filter(path_in_i32_slice(path<&M::thread_id>(), chunk)));
    if (!rows) return std::unexpected(std::move(rows.error()));
    // Ids are collected in the order each chunk's query returned its rows, not in the order they
    // were asked.
    for (const auto& row : *rows) found.push_back(row.thread_id);
  }
  return found;
}

template <MarkKind Kind>
base::Result<std::vector<ThreadMark<Kind>>> list_thread_marks_newest_first(LocalStore& store) {
  auto rows = exec_query(store, ThreadMark<Kind>::all_statement());
  if (!rows) return std::unexpected(std::move(rows.error()).context(std::string(kMarkTexts<Kind>.list_query)));
  // Sorts on cached_at, descending; stable_sort keeps the query's order among equal times.
  std::stable_sort(rows->begin(), rows->end(),
                   [](const ThreadMark<Kind>& a, const ThreadMark<Kind>& b) { return a.cached_at > b.cached_at; });
  return rows;
}

template <MarkKind Kind>
base::Result<std::uint64_t> count_thread_marks(LocalStore& store) {
  return exec_count(store, ThreadMark<Kind>::all_statement());
}

template <MarkKind Kind>
base::Result<std::uint64_t> clear_thread_marks(LocalStore& store) {
  auto n = count_thread_marks<Kind>(store);
  // A failed count returns its error without a context, and a count of 0 returns 0 without running
  // the delete.
  if (!n || *n == 0) return n;
  auto removed = exec_delete(store, sql::DeleteStatement<ThreadMark<Kind>>{});
  // Only a kind whose clear_has_inner is set (blocked threads) adds the clear text here; for
  // favourites the database error is returned as it is.
  if (!removed && kMarkTexts<Kind>.clear_has_inner) {
    return std::unexpected(std::move(removed.error()).context(std::string(kMarkTexts<Kind>.clear)));
  }
  // The result is the number the delete itself returns, not the count taken before it.
  return removed;
}

// The templates are defined only in this file, so these explicit instantiations are what callers
// link against; Favorite and Blocked are the only kinds instantiated.
#define ORVEL_THREAD_MARK_FUNCTIONS(Kind)                                                                       \
  template base::Status save_thread_mark<Kind>(LocalStore&, const ThreadMark<Kind>&);                            \
  template base::Status remove_thread_mark<Kind>(LocalStore&, std::int32_t);                                     \
  template base::Result<bool> has_thread_mark<Kind>(LocalStore&, std::int32_t);                                  \
  template base::Result<std::vector<std::int32_t>> check_thread_marks<Kind>(LocalStore&,                        \
                                                                           std::span<const std::int32_t>);      \
  template base::Result<std::vector<ThreadMark<Kind>>> list_thread_marks_newest_first<Kind>(LocalStore&);        \
  template base::Result<std::uint64_t> count_thread_marks<Kind>(LocalStore&);                                    \
  template base::Result<std::uint64_t> clear_thread_marks<Kind>(LocalStore&);
ORVEL_THREAD_MARK_FUNCTIONS(MarkKind::Favorite)
ORVEL_THREAD_MARK_FUNCTIONS(MarkKind::Blocked)
#undef ORVEL_THREAD_MARK_FUNCTIONS

}  // namespace orvel::core::storage::db
