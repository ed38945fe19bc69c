// Figures about how much room the local data takes. None of them writes
// anything, and a missing file or an unreadable value counts as 0.
#pragma once

#include <cstdint>
#include <filesystem>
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

}  // namespace orvel::core::storage::db
