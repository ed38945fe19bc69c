// Figures about how much room the local data takes. None of them writes
// anything, and a missing file or an unreadable value counts as 0.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/src/storage/db/store.h"

namespace orvel::core::storage::db {

// The integer in the first column of the first row of `sql` (a PRAGMA such
// as "PRAGMA page_size;"); 0 when the statement fails or gives no integer.
std::int64_t query_pragma_value(LocalStore& store, std::string_view sql);

// The sizes of data.db and its "-wal" and "-shm" files in the application
// directory (the caller passes get_app_dir()'s result); fails only when
// there is no application directory.
base::Result<std::uint64_t> database_file_size(const base::Result<std::filesystem::path>& app_dir);

// The total size of every file below `dir`, following symbolic links; a
// directory reached twice (through a link) is counted once, so the walk
// always ends. Blocking: run it on the blocking pool.
std::uint64_t dir_size(const std::filesystem::path& dir);

// The stored rows of every kind the storage screen shows.
struct StoredRowCounts {
  std::uint64_t threads = 0;
  std::uint64_t replies = 0;
  std::uint64_t my_posts = 0;
  std::uint64_t my_threads = 0;  // own posts whose post_type is "thread"
  std::uint64_t my_replies = 0;  // own posts whose post_type is "reply"
  std::uint64_t favorites = 0;
  std::uint64_t blocked_threads = 0;
  std::uint64_t tips = 0;
};
// One COUNT query each; the first failure fails the whole.
base::Result<StoredRowCounts> count_stored_rows(LocalStore& store);

// The smallest and largest non-empty cached_at of the archived threads;
// both empty when there is none. Failures carry "查询归档串最早时间失败" or
// "查询归档串最晚时间失败".
struct ArchiveTimes {
  std::string oldest;
  std::string newest;
};
base::Result<ArchiveTimes> archive_time_span(LocalStore& store);

}  // namespace orvel::core::storage::db
