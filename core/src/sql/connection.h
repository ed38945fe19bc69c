// One SQLite connection and its statements.
//
// A Connection owns one sqlite3 handle opened read-write (created when
// missing) with extended result codes, a 5000 ms busy timeout, synchronous
// NORMAL and foreign keys on: every connection gets the same settings, so
// the behaviour of a statement never depends on which pooled connection ran
// it. Statements built by the typed layer are prepared once per connection
// and kept in a small cache keyed by their SQL text; values are always bound
// as parameters, never spliced into the text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orvel::core::sql {

struct SqlBlob {
  std::string bytes;
  friend bool operator==(const SqlBlob&, const SqlBlob&) = default;
};

// One SQLite value: null, integer, real, text or blob.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string, SqlBlob>;
using SqlRow = std::vector<SqlValue>;

// "null", "integer", "real", "text" or "blob".
std::string_view sql_value_kind(const SqlValue& v);

inline constexpr int kBusyTimeoutMs = 5000;

// Turns off SQLite's process-wide allocation statistics. Kept, they count
// every allocation of every connection under one global lock, which the
// service's concurrent reads (search joins) queue on; nothing here reads
// them. Takes effect only when called before SQLite's first use in the
// process; false when it was too late.
bool disable_sqlite_memory_statistics();

class Connection;

// A prepared statement in use. Cached statements are reset when this goes
// away (their bindings stay until the next use binds every parameter again);
// uncached ones are finalized.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  void bind_null(int index);
  void bind_int64(int index, std::int64_t v);
  void bind_double(int index, double v);
  // The text must outlive the statement's next step.
  void bind_text(int index, std::string_view v);
  void bind(int index, const SqlValue& v);

  // Advances; true when a row is ready, false when the statement is done.
  base::Result<bool> step();
  // Steps to the end, discarding rows.
  base::Status run();

  int column_count() const;
  SqlValue column(int index) const;
  // The kind of a column's value, as the index of the SqlValue alternative
  // that column() would return (0 null, 1 integer, 2 real, 3 text, 4 blob).
  std::size_t column_kind(int index) const;
  // Direct reads of one column: false, leaving `out` alone, when its value
  // is not an integer (a text).
  bool read_int64(int index, std::int64_t& out) const;
  bool read_text(int index, std::string& out) const;
  // Reads the current row into `out`, reusing its storage.
  void read_row(SqlRow& out) const;

 private:
  friend class Connection;
  Statement(Connection* conn, sqlite3_stmt* stmt, bool* in_use)
      : conn_(conn), stmt_(stmt), in_use_(in_use) {}

  Connection* conn_;
  sqlite3_stmt* stmt_;
  bool* in_use_;  // the cache entry's flag; null for a one-off statement
};

class Connection {
 public:
  static base::Result<std::unique_ptr<Connection>> open(const std::filesystem::path& file);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A statement kept prepared under `key` for later calls; `write_sql`
  // gives its text the first time the key is met. requires: one key always
  // stands for the same text.
  template <class WriteSql>
  base::Result<Statement> prepare_cached(std::string_view key, WriteSql&& write_sql) {
    if (auto hit = find_cached(key)) return std::move(*hit);
    std::string sql;
    write_sql(sql);
    return prepare_and_cache(key, sql);
  }
  // A one-off statement; requires: `sql` holds exactly one statement.
  base::Result<Statement> prepare(std::string_view sql);
  // Runs every statement of `sql` in order, discarding rows.
  base::Status execute_batch(std::string_view sql);
  // One statement with parameters; returns its rows.
  base::Result<std::vector<SqlRow>> fetch_all(std::string_view sql,
                                              const std::vector<SqlValue>& params = {});

  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::uint64_t changes() const;
  // The row identifier the last successful INSERT gave its row.
  std::int64_t last_insert_rowid() const;
  // False while a transaction is open on this connection.
  bool autocommit() const;
  // SQLite's limit on bound parameters of one statement.
  int variable_limit() const;

  // The error of the last failed call, as SQLite words it.
  base::Error last_error(int rc) const;

 private:
  friend class Statement;
  explicit Connection(sqlite3* db) : db_(db) {}
  void finalize_cache();
  // The cached statement of `key` if it is there and free.
  std::optional<Statement> find_cached(std::string_view key);
  base::Result<Statement> prepare_and_cache(std::string_view key, const std::string& sql);

  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  sqlite3* db_;
  struct CachedStatement {
    sqlite3_stmt* stmt;
    bool in_use;
  };
  std::unordered_map<std::string, CachedStatement, KeyHash, std::equal_to<>> cache_;
};

}  // namespace orvel::core::sql
