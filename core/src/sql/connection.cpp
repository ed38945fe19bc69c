#include "core/src/sql/connection.h"

#include <sqlite3.h>

#include <utility>

namespace orvel::core::sql {
namespace {

// Statements the typed layer builds come in a few dozen shapes; a connection
// keeps this many prepared and starts over when it has seen more.
constexpr std::size_t kStatementCacheSize = 96;

// Settings every connection gets right after opening, before the caller's
// first statement.
constexpr std::string_view kConnectionSettings =
    "PRAGMA synchronous = NORMAL;\n"
    "PRAGMA foreign_keys = ON;\n";

}  // namespace

std::string_view sql_value_kind(const SqlValue& v) {
  switch (v.index()) {
    case 0:
      return "null";
    case 1:
      return "integer";
    case 2:
      return "real";
    case 3:
      return "text";
    default:
      return "blob";
  }
}

// sqlite3_config only succeeds before SQLite is initialised, so a call after the first open
// returns false.
bool disable_sqlite_memory_statistics() { return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK; }

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_), stmt_(std::exchange(other.stmt_, nullptr)), in_use_(other.in_use_) {}

// A moved-from statement has a null handle and does nothing here.
Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (in_use_ != nullptr) {
    // The bindings are left in place: every use of a cached statement binds
    // each of its parameters again before it steps.
    sqlite3_reset(stmt_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

void Statement::bind_null(int index) { sqlite3_bind_null(stmt_, index); }
void Statement::bind_int64(int index, std::int64_t v) { sqlite3_bind_int64(stmt_, index, v); }
void Statement::bind_double(int index, double v) { sqlite3_bind_double(stmt_, index, v); }
void Statement::bind_text(int index, std::string_view v) {
  // SQLITE_STATIC means SQLite does not copy the bytes. The caller's text, and blobs in bind, must
  // stay alive until the statement is stepped for the last time or reset.
  sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
}

void Statement::bind(int index, const SqlValue& v) {
  switch (v.index()) {
    case 0:
      bind_null(index);
      break;
    case 1:
      bind_int64(index, std::get<std::int64_t>(v));
      break;
    case 2:
      bind_double(index, std::get<double>(v));
      break;
    case 3:
      bind_text(index, std::get<std::string>(v));
      break;
    default: {
      const auto& b = std::get<SqlBlob>(v).bytes;
      sqlite3_bind_blob64(stmt_, index, b.data(), b.size(), SQLITE_STATIC);
    }
  }
}

base::Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any code other than ROW or DONE becomes an error carrying the connection's current message.
  return std::unexpected(conn_->last_error(rc));
}

// Steps until DONE and discards any rows produced.
base::Status Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
  }
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

SqlValue Statement::column(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return std::int64_t{sqlite3_column_int64(stmt_, index)};
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt_, index);
    case SQLITE_TEXT: {
      // sqlite3_column_text is called before sqlite3_column_bytes so the byte count describes the
      // converted text.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
      const int n = sqlite3_column_bytes(stmt_, index);
      return std::string(p, static_cast<std::size_t>(n));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
      const int n = sqlite3_column_bytes(stmt_, index);
      // SQLite returns a null pointer for a zero-length blob; that case becomes an empty blob.
      return SqlBlob{p == nullptr ? std::string() : std::string(p, static_cast<std::size_t>(n))};
    }
    default:
      return std::monostate{};
  }
}

std::size_t Statement::column_kind(int index) const {
  static_assert(SQLITE_INTEGER == 1 && SQLITE_FLOAT == 2 && SQLITE_TEXT == 3 && SQLITE_BLOB == 4 &&
                SQLITE_NULL == 5);
  const int type = sqlite3_column_type(stmt_, index);
  // Maps SQLite's type codes onto variant indices: SQLITE_TEXT 3 stays 3, and SQLITE_NULL 5
  // becomes 0, matching sql_value_kind.
  return type == SQLITE_NULL ? 0 : static_cast<std::size_t>(type);
}

// Read through the column's value object: one call into the statement,
// then plain reads of the value (the connection is used by one thread at a
// time, which is what makes the unprotected value safe to read).
bool Statement::read_int64(int index, std::int64_t& out) const {
  sqlite3_value* v = sqlite3_column_value(stmt_, index);
  if (sqlite3_value_type(v) != SQLITE_INTEGER) return false;
  out = sqlite3_value_int64(v);
  return true;
}

bool Statement::read_text(int index, std::string& out) const {
  sqlite3_value* v = sqlite3_column_value(stmt_, index);
  if (sqlite3_value_type(v) != SQLITE_TEXT) return false;
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  // A null pointer for a TEXT value becomes an empty string.
  if (p == nullptr) {
    out.clear();
  } else {
    out.assign(p, static_cast<std::size_t>(sqlite3_value_bytes(v)));
  }
  return true;
}

void Statement::read_row(SqlRow& out) const {
  const int n = column_count();
  out.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = column(i);
}

// ---- Connection ----

base::Result<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // Open can fail and still allocate a handle; its message is preferred, and sqlite3_close_v2
    // frees it (a null handle is harmless).
    base::Error err(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return std::unexpected(std::move(err));
  }
  std::unique_ptr<Connection> conn(new Connection(db));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (auto st = conn->execute_batch(kConnectionSettings); !st) {
    return std::unexpected(std::move(st.error()));
  }
  return conn;
}

Connection::~Connection() {
  finalize_cache();
  // sqlite3_close_v2 defers the close while statements are still unfinalized, such as cached ones
  // in use or uncached ones still alive.
  sqlite3_close_v2(db_);
}

void Connection::finalize_cache() {
  for (auto it = cache_.begin(); it != cache_.end();) {
    // Statements in use stay cached, because a live Statement points at their in_use flag. While
    // they are held, the cache can stay above its limit.
    if (it->second.in_use) {
      ++it;
      continue;
    }
    sqlite3_finalize(it->second.stmt);
    it = cache_.erase(it);
  }
}

base::Error Connection::last_error(int rc) const {
  const char* msg = sqlite3_errmsg(db_);
  if (msg == nullptr || *msg == '\0') msg = sqlite3_errstr(rc);
  return base::Error(msg);
}

std::optional<Statement> Connection::find_cached(std::string_view key) {
  auto it = cache_.find(key);
  // Returns nothing for an unknown key or a key whose statement is already in use. The caller then
  // goes to prepare_and_cache, which handles the busy case.
  if (it == cache_.end() || it->second.in_use) return std::nullopt;
  it->second.in_use = true;
  return Statement(this, it->second.stmt, &it->second.in_use);
}

base::Result<Statement> Connection::prepare_and_cache(std::string_view key,
                                                      const std::string& sql) {
  if (cache_.find(key) != cache_.end()) return prepare(sql);  // the cached one is busy: nested use
  // Reaching the limit drops every idle cached statement at once rather than evicting one.
  if (cache_.size() >= kStatementCacheSize) finalize_cache();
  sqlite3_stmt* stmt = nullptr;
  // SQLITE_PREPARE_PERSISTENT tells SQLite the statement will be kept and reused.
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  auto pos = cache_.emplace(std::string(key), CachedStatement{stmt, true}).first;
  return Statement(this, stmt, &pos->second.in_use);
}

base::Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  // Empty or comment-only SQL prepares to a null handle and is reported as an error.
  if (stmt == nullptr) return base::make_error("empty SQL statement");
  return Statement(this, stmt, nullptr);
}

base::Status Connection::execute_batch(std::string_view sql) {
  while (!sql.empty()) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
    // The consumed prefix is removed before the null check, so comment-only text still advances
    // and the loop ends.
    sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
    if (stmt == nullptr) continue;  // only white space or comments were left
    Statement s(this, stmt, nullptr);
    // Each statement runs to completion before the next is prepared, so later statements see what
    // earlier ones created.
    if (auto st = s.run(); !st) return st;
  }
  return {};
}

base::Result<std::vector<SqlRow>> Connection::fetch_all(std::string_view sql,
                                                        const std::vector<SqlValue>& params) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // Parameters are 1-based: params[0] binds to ?1.
  for (std::size_t i = 0; i < params.size(); ++i) stmt->bind(static_cast<int>(i + 1), params[i]);
  std::vector<SqlRow> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return rows;
    stmt->read_row(rows.emplace_back());
  }
}

std::uint64_t Connection::changes() const {
  // Counts rows changed by the most recent completed INSERT, UPDATE or DELETE on this connection.
  return static_cast<std::uint64_t>(sqlite3_changes64(db_));
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// Non-zero from SQLite means no transaction is open.
bool Connection::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

int Connection::variable_limit() const {
  // A new value of -1 reads the current limit without changing it.
  return sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
}

}  // namespace orvel::core::sql
