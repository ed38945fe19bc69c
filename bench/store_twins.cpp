#include "bench/store_twins.h"

#include <random>
#include <string>

#include "base/log.h"

namespace orvel::bench {

namespace sdb = core::storage::db;

StoreTwins::StoreTwins(std::string_view prefix) {
  base::LogCapture quiet;
  quiet.sink = [](std::string_view) {};
  base::install_logging_for_testing(std::move(quiet));
  std::random_device rd;
  dir = std::filesystem::temp_directory_path() / (std::string(prefix) + std::to_string(rd()));
  std::filesystem::create_directories(dir / "typed");
  std::filesystem::create_directories(dir / "raw");
  store.emplace(std::move(*sdb::open_local_store(dir / "typed")));
  { auto twin = sdb::open_local_store(dir / "raw"); }
  // Opened as the store opens its connections (no per-call mutex: one
  // thread uses a connection at a time), so neither side pays for locking
  // the other does not.
  sqlite3_open_v2((dir / "raw" / "data.db").c_str(), &raw,
                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_exec(raw, "PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;", nullptr, nullptr,
               nullptr);
}

StoreTwins::~StoreTwins() {
  sqlite3_close_v2(raw);
  store.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace orvel::bench
