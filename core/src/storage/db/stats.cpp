#include "core/src/storage/db/stats.h"

#include "core/src/models/db/models.h"

#include <sys/stat.h>

#include <set>
#include <system_error>
#include <utility>
#include <vector>

namespace orvel::core::storage::db {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Clamps instead of wrapping: UINT64_MAX - 1 plus 5 gives UINT64_MAX.
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

std::int64_t query_pragma_value(LocalStore& store, std::string_view sql) {
  auto rows = store.fetch_all(sql);
  // A failed query, no row, an empty row or a non-integer first value all give 0.
  if (!rows || rows->empty() || rows->front().empty()) return 0;
  const auto* n = std::get_if<std::int64_t>(&rows->front().front());
  return n != nullptr ? *n : 0;
}

base::Result<std::uint64_t> database_file_size(const base::Result<std::filesystem::path>& app_dir) {
  if (!app_dir) return std::unexpected(app_dir.error().context("无法获取数据库路径"));
  const std::string base = (*app_dir / kDatabaseFileName).string();
  std::uint64_t total = 0;
  // The database file and its -wal and -shm companions; a file that is missing or unreadable is
  // skipped rather than failing the call.
  for (const std::string& path : {base, base + "-wal", base + "-shm"}) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec) total = saturating_add(total, size);
  }
  return total;
}

std::uint64_t dir_size(const std::filesystem::path& dir) {
  std::uint64_t total = 0;
  std::set<std::pair<dev_t, ino_t>> entered;
  std::vector<std::filesystem::path> pending{dir};
  while (!pending.empty()) {
    const std::filesystem::path current = std::move(pending.back());
    pending.pop_back();
    struct stat st {};
    // stat follows links. A path that cannot be read or is not a directory is skipped, so a
    // starting path that is a file gives 0.
    if (::stat(current.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!entered.emplace(st.st_dev, st.st_ino).second) continue;  // seen through a link
    std::error_code ec;
    std::filesystem::directory_iterator it(current, ec);
    if (ec) continue;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // The entry path is rebuilt from the current directory and the entry's file name before stat
      // is called on it.
      const std::filesystem::path entry = current / it->path().filename();
      struct stat es {};
      if (::stat(entry.c_str(), &es) != 0) continue;  // gone, unreadable or a dangling link
      if (S_ISDIR(es.st_mode)) {
        pending.push_back(entry);
      } else {
        // Everything that is not a directory after following links adds its size, including
        // devices and other special files.
        total = saturating_add(total, static_cast<std::uint64_t>(es.st_size));
      }
    }
  }
  return total;
}

namespace {

template <class M>
base::Status count_into(LocalStore& store, sql::SelectStatement<M> select, std::uint64_t& out) {
  auto n = sql::exec_count(store, select);
  if (!n) return std::unexpected(std::move(n.error()));
  out = *n;
  return {};
}

base::Result<std::string> first_cached_at(LocalStore& store, std::string_view order, std::string_view context) {
  // The order text is pasted into the SQL. Rows with an empty cached_at are left out, and an empty
  // table gives an empty string.
  auto rows = store.fetch_all("SELECT cached_at FROM threads WHERE cached_at != '' ORDER BY cached_at " +
                              std::string(order) + " LIMIT 1");
  if (!rows) return std::unexpected(std::move(rows.error()).context(std::string(context)));
  if (rows->empty() || rows->front().empty()) return std::string();
  const auto* text = std::get_if<std::string>(&rows->front().front());
  return text != nullptr ? *text : std::string();
}

}  // namespace

base::Result<StoredRowCounts> count_stored_rows(LocalStore& store) {
  using namespace models::db;
  StoredRowCounts c;
  const auto post_type = [](std::string_view type) {
    return MyPost::all_statement().filter(sql::path_eq_str(sql::path<&MyPost::post_type>(), type));
  };
  // All eight counts run before any result is checked; the first failure in this listed order is
  // returned.
  base::Status steps[] = {
      count_into(store, Thread::all_statement(), c.threads),
      count_into(store, Reply::all_statement(), c.replies),
      count_into(store, MyPost::all_statement(), c.my_posts),
      count_into(store, post_type("thread"), c.my_threads),
      count_into(store, post_type("reply"), c.my_replies),
      count_into(store, Favorite::all_statement(), c.favorites),
      count_into(store, BlockedThread::all_statement(), c.blocked_threads),
      count_into(store, Tip::all_statement(), c.tips),
  };
  for (auto& st : steps) {
    if (!st) return std::unexpected(std::move(st.error()));
  }
  return c;
}

base::Result<ArchiveTimes> archive_time_span(LocalStore& store) {
  // Two separate queries: the oldest time comes from the ascending order, the newest from the
  // descending one.
  auto oldest = first_cached_at(store, "ASC", "查询归档串最早时间失败");
  if (!oldest) return std::unexpected(std::move(oldest.error()));
  auto newest = first_cached_at(store, "DESC", "查询归档串最晚时间失败");
  if (!newest) return std::unexpected(std::move(newest.error()));
  return ArchiveTimes{std::move(*oldest), std::move(*newest)};
}

}  // namespace orvel::core::storage::db
