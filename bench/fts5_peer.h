// The SQLite FTS5 side of the benchmarks: the same texts written into a
// fresh FTS5 table (unicode61 tokenizer, positions kept, the text stored)
// in one transaction, so that every benchmark compares against one and the
// same baseline.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace orvel::bench {

// Creates the table with create_sql in a new database at db_path and runs
// insert_sql once per item, after bind(statement, item) has bound its
// values; one transaction. Answers the error text, empty when all went in.
template <class Items, class Bind>
std::string fts5_fill(const std::filesystem::path& db_path, const char* create_sql, const char* insert_sql,
                      const Items& items, Bind bind) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return "sqlite3_open";
  }
  std::string error;
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_exec(db, create_sql, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, insert_sql, -1, &insert, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
  }
  for (auto it = items.begin(); error.empty() && it != items.end(); ++it) {
    bind(insert, *it);
    if (sqlite3_step(insert) != SQLITE_DONE) error = sqlite3_errmsg(db);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  if (error.empty() && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) error = sqlite3_errmsg(db);
  sqlite3_close(db);
  return error;
}

// Indexes body_of(item) for each item into a new table posts(body).
template <class Items, class BodyOf>
std::string fts5_index(const std::filesystem::path& db_path, const Items& items, BodyOf body_of) {
  return fts5_fill(db_path, "CREATE VIRTUAL TABLE posts USING fts5(body)", "INSERT INTO posts(body) VALUES (?)",
                   items, [&](sqlite3_stmt* insert, const auto& item) {
                     const std::string_view body = body_of(item);
                     sqlite3_bind_text(insert, 1, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
                   });
}

}  // namespace orvel::bench
