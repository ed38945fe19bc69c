// Filling a store's data.db with posts fast, for benchmarks that need a
// large archive: threads of a head and `replies_per_thread` replies, written
// through a plain connection in one transaction, marked indexed.
// requires: the database has the store's tables (open the local store once
// first).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/run_support.h"

namespace orvel::bench {

// Bodies are taken in order; every (replies_per_thread + 1)th starts a thread and the ones after
// it are its replies. With 19, bodies 0, 20 and 40 become threads 1, 21 and 41, and bodies 1 to 19
// become replies 2 to 20 of thread 1; ids are i + 1 across both tables.
inline void fill_store(const std::filesystem::path& db_path, const std::vector<std::string>& bodies,
                       std::size_t replies_per_thread) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) fail("sqlite3_open");
  sqlite3_stmt* thread = nullptr;
  sqlite3_stmt* reply = nullptr;
  // The && chain stops at the first failing step, so the error message read below belongs to that
  // step.
  const bool ready =
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db,
                         "INSERT INTO threads (id, forum_id, user_hash, name, title, content, published_at, img, "
                         "ext, admin, sage, hide, content_hash, reply_count, cached_at, fresh, indexed) VALUES "
                         "(?1, 1, 'op', '', '', ?2, '2024-03-05 21:07:09', '', '', 0, 0, 0, 0, ?3, '', 1, 1)",
                         -1, &thread, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db,
                         "INSERT INTO replies (id, thread_id, page_num, user_hash, name, title, content, "
                         "content_hash, published_at, img, ext, admin, sage, hide, indexed) VALUES "
                         "(?1, ?2, 1, 'u', '', '', ?3, 0, '2024-03-05 21:08:00', '', '', 0, 0, 0, 1)",
                         -1, &reply, nullptr) == SQLITE_OK;
  if (!ready) fail(sqlite3_errmsg(db));
  // Holds the id of the latest thread; replies bind it as their thread_id.
  std::int64_t thread_id = 0;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const auto id = static_cast<std::int64_t>(i + 1);
    sqlite3_stmt* insert = thread;
    // reply_count is set to replies_per_thread even for a last thread that receives fewer bodies.
    if (i % (replies_per_thread + 1) == 0) {
      thread_id = id;
      sqlite3_bind_int64(thread, 1, id);
      // SQLITE_STATIC reads the caller's strings in place; bodies stays valid for the whole call.
      sqlite3_bind_text(thread, 2, bodies[i].data(), static_cast<int>(bodies[i].size()), SQLITE_STATIC);
      sqlite3_bind_int64(thread, 3, static_cast<std::int64_t>(replies_per_thread));
    } else {
      insert = reply;
      sqlite3_bind_int64(reply, 1, id);
      sqlite3_bind_int64(reply, 2, thread_id);
      sqlite3_bind_text(reply, 3, bodies[i].data(), static_cast<int>(bodies[i].size()), SQLITE_STATIC);
    }
    // Any failed row ends the run through fail before the commit.
    if (sqlite3_step(insert) != SQLITE_DONE) fail(sqlite3_errmsg(db));
    sqlite3_reset(insert);
  }
  sqlite3_finalize(thread);
  sqlite3_finalize(reply);
  // All rows go in one transaction, committed here once every statement is finalized.
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
  sqlite3_close(db);
}

}  // namespace orvel::bench
