#include "core/src/storage/db/stats.h"

#include <sys/stat.h>

#include <set>
#include <system_error>
#include <utility>
#include <vector>

namespace orvel::core::storage::db {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

std::int64_t query_pragma_value(LocalStore& store, std::string_view sql) {
  auto rows = store.fetch_all(sql);
  if (!rows || rows->empty() || rows->front().empty()) return 0;
  const auto* n = std::get_if<std::int64_t>(&rows->front().front());
  return n != nullptr ? *n : 0;
}

base::Result<std::uint64_t> database_file_size(const base::Result<std::filesystem::path>& app_dir) {
  if (!app_dir) return std::unexpected(app_dir.error().context("无法获取数据库路径"));
  const std::string base = (*app_dir / kDatabaseFileName).string();
  std::uint64_t total = 0;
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
    if (::stat(current.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!entered.emplace(st.st_dev, st.st_ino).second) continue;  // seen through a link
    std::error_code ec;
    std::filesystem::directory_iterator it(current, ec);
    if (ec) continue;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::filesystem::path entry = current / it->path().filename();
      struct stat es {};
      if (::stat(entry.c_str(), &es) != 0) continue;  // gone, unreadable or a dangling link
      if (S_ISDIR(es.st_mode)) {
        pending.push_back(entry);
      } else {
        total = saturating_add(total, static_cast<std::uint64_t>(es.st_size));
      }
    }
  }
  return total;
}

}  // namespace orvel::core::storage::db
