// Two fresh databases with the store's schema for benchmarks that set the
// store's typed statements beside hand-written SQLite: one opened as the
// store opens data.db, the twin through a plain connection of our own with
// the store's settings. Logging is silenced; the files go with the object.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/src/storage/db/store.h"

namespace orvel::bench {

struct StoreTwins {
  explicit StoreTwins(std::string_view prefix);
  ~StoreTwins();
  StoreTwins(const StoreTwins&) = delete;
  StoreTwins& operator=(const StoreTwins&) = delete;

  std::filesystem::path dir;                             // holds typed/ and raw/
  std::optional<core::storage::db::LocalStore> store;   // typed/data.db
  sqlite3* raw = nullptr;                                // raw/data.db
};

}  // namespace orvel::bench
