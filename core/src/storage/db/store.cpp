#include "core/src/storage/db/store.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_set>

#include "base/log.h"
#include "core/src/models/db/models.h"
#include "core/src/sql/query.h"

namespace orvel::core::storage::db {

using models::db::EMBEDDED_MIGRATIONS;
using models::db::EmbeddedMigration;
using models::db::split_migration;
using sql::Connection;
using sql::ConnectionPool;
using sql::default_pool_size;
using sql::exec_count;
using sql::ModelRegistry;
using sql::ModelSchema;
using sql::PooledConnection;
using sql::SqlRow;
using sql::SqlValue;

namespace {

constexpr std::string_view kCreateMigrationsTable =
    "CREATE TABLE IF NOT EXISTS __brisko_migrations (\n"
    "                id INTEGER PRIMARY KEY,\n"
    "                name TEXT NOT NULL,\n"
    "                applied_at TEXT NOT NULL\n"
    "            )";

// The statements run once at opening, each with the context its failure
// gets. Every connection also applies busy_timeout, synchronous and
// foreign_keys itself when it is opened (see Connection::open), so the
// settings hold whichever pooled connection a statement lands on.
struct OpeningSetting {
  std::string_view sql;
  std::string_view context;
};
constexpr OpeningSetting kOpeningSettings[] = {
    {"PRAGMA busy_timeout = 5000;", "配置 busy_timeout 失败"},
    {"PRAGMA journal_mode = WAL;", "开启 WAL 模式失败"},
    {"PRAGMA synchronous = NORMAL;", "配置 synchronous 失败"},
    {"PRAGMA foreign_keys = ON;", "配置外键约束失败"},
};

// Switching a fresh file to WAL takes the file's exclusive lock, and SQLite
// answers "database is locked" at once, without its busy handler, when
// another connection is in the middle of the same switch (two services
// starting together on a new directory). Such a refusal is retried for as
// long as the busy timeout would have waited.
constexpr std::chrono::milliseconds kOpeningBusyWait{5000};
constexpr std::chrono::milliseconds kOpeningRetryPause{20};

base::Status execute_opening_setting(LocalStore& store, std::string_view sql) {
  const auto deadline = std::chrono::steady_clock::now() + kOpeningBusyWait;
  for (;;) {
    auto st = store.execute(sql);
    if (st || st.error().root_cause() != "database is locked" || std::chrono::steady_clock::now() >= deadline) {
      return st;
    }
    std::this_thread::sleep_for(kOpeningRetryPause);
  }
}

// Another service may start on the same directory at the same instant. Each
// migration therefore runs under the database's write lock (BEGIN IMMEDIATE
// waits for it through the busy timeout), and whether it is still due is
// read again inside that lock: a second start waits, then finds it done.
base::Result<bool> apply_one(Connection& conn, const EmbeddedMigration& m) {
  if (auto st = conn.execute_batch("BEGIN IMMEDIATE"); !st) return std::unexpected(std::move(st.error()));
  auto body = [&]() -> base::Result<bool> {
    if (auto st = conn.execute_batch(kCreateMigrationsTable); !st) return std::unexpected(std::move(st.error()));
    auto done = conn.fetch_all("SELECT 1 FROM __brisko_migrations WHERE id = ?1",
                               {static_cast<std::int64_t>(m.id)});
    if (!done) return std::unexpected(std::move(done.error()));
    if (!done->empty()) return false;
    for (std::string_view piece : split_migration(m.sql)) {
      if (auto st = conn.execute_batch(piece); !st) return std::unexpected(std::move(st.error()));
    }
    auto recorded = conn.fetch_all(
        "INSERT INTO __brisko_migrations (id, name, applied_at) VALUES (?1, ?2, datetime('now'))",
        {static_cast<std::int64_t>(m.id), std::string(m.name)});
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    return true;
  }();
  if (!body) {
    if (auto st = conn.execute_batch("ROLLBACK"); !st) return std::unexpected(std::move(st.error()));
    return body;
  }
  if (auto st = conn.execute_batch("COMMIT"); !st) return std::unexpected(std::move(st.error()));
  return body;
}

}  // namespace

// ---- LocalStore ----

base::Result<PooledConnection> LocalStore::connection() { return pool_->acquire(); }

base::Result<Transaction> LocalStore::begin(TransactionMode mode) {
  auto conn = pool_->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  const auto sql = mode == TransactionMode::kWrite ? "BEGIN IMMEDIATE" : "BEGIN";
  if (auto st = (*conn)->execute_batch(sql); !st) return std::unexpected(std::move(st.error()));
  return Transaction(std::move(*conn));
}

base::Status LocalStore::execute(std::string_view sql) {
  auto conn = pool_->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  return (*conn)->execute_batch(sql);
}

base::Result<std::vector<SqlRow>> LocalStore::fetch_all(std::string_view sql,
                                                        const std::vector<SqlValue>& params) {
  auto conn = pool_->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  return (*conn)->fetch_all(sql, params);
}

// ---- Transaction ----

Transaction::Transaction(Transaction&& other) noexcept : conn_(std::move(other.conn_)) {
  other.conn_.reset();
}

Transaction::~Transaction() { (void)rollback(); }

base::Result<PooledConnection> Transaction::connection() {
  if (!conn_) return base::make_error("transaction is already finished");
  return PooledConnection::borrowed(**conn_);
}

base::Status Transaction::commit() {
  if (!conn_) return base::make_error("transaction is already finished");
  auto st = (*conn_)->execute_batch("COMMIT");
  // A failed COMMIT leaves the transaction open; the pool rolls it back
  // when the connection returns.
  conn_.reset();
  return st;
}

base::Status Transaction::rollback() {
  if (!conn_) return {};
  auto st = (*conn_)->execute_batch("ROLLBACK");
  conn_.reset();
  return st;
}

// ---- migrations ----

base::Result<MigrationCounts> apply_migrations(LocalStore& store,
                                               std::span<const EmbeddedMigration> migrations) {
  auto conn = store.connection();
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (auto st = (*conn)->execute_batch(kCreateMigrationsTable); !st) {
    return std::unexpected(std::move(st.error()));
  }
  auto rows = (*conn)->fetch_all("SELECT id FROM __brisko_migrations ORDER BY applied_at");
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::unordered_set<std::uint64_t> applied_ids;
  for (const auto& row : *rows) {
    if (!row.empty()) {
      if (const auto* id = std::get_if<std::int64_t>(&row[0])) {
        applied_ids.insert(static_cast<std::uint64_t>(*id));
      }
    }
  }
  MigrationCounts counts;
  for (const auto& m : migrations) {
    if (applied_ids.contains(m.id)) {
      ++counts.skipped;
      continue;
    }
    auto applied_here = apply_one(**conn, m);
    if (!applied_here) return std::unexpected(std::move(applied_here.error()));
    applied_ids.insert(m.id);
    ++(*applied_here ? counts.applied : counts.skipped);
  }
  return counts;
}

// ---- opening ----

base::Result<LocalStore> open_local_store(const base::Result<std::filesystem::path>& app_dir) {
  return open_local_store(app_dir, EMBEDDED_MIGRATIONS);
}

base::Result<LocalStore> open_local_store(const base::Result<std::filesystem::path>& app_dir,
                                          std::span<const EmbeddedMigration> migrations) {
  if (!app_dir) return std::unexpected(app_dir.error().context("无法获取数据库路径"));
  const std::filesystem::path file = *app_dir / kDatabaseFileName;

  base::log_info(kStoreLogTarget, "本地数据仓储已就绪", {{"file", kDatabaseFileName}});

  auto registry = std::make_shared<ModelRegistry>();
  models::db::register_all_models(*registry);
  auto pool = ConnectionPool::open(file, default_pool_size());
  if (!pool) return std::unexpected(std::move(pool.error()).context("初始化 Brisko Db 失败"));
  LocalStore store(std::move(*pool), std::move(registry));

  for (const auto& setting : kOpeningSettings) {
    if (auto st = execute_opening_setting(store, setting.sql); !st) {
      return std::unexpected(std::move(st.error()).context(std::string(setting.context)));
    }
  }

  for (const auto& m : migrations) {
    base::log_debug(kStoreLogTarget, "正在应用迁移", {{"id", m.id}, {"name", m.name}});
  }
  auto counts = apply_migrations(store, migrations);
  if (!counts) return std::unexpected(std::move(counts.error()).context("应用迁移失败"));
  if (counts->applied > 0) {
    base::log_info(kStoreLogTarget, "迁移应用完成（已应用新迁移）", {{"applied", counts->applied}});
  } else {
    base::log_debug(kStoreLogTarget, "迁移应用完成（无新迁移）", {{"applied", counts->applied}});
  }

  bool has_model_table = false;
  if (auto rows = store.fetch_all("SELECT name FROM sqlite_master WHERE type='table';")) {
    for (const auto& row : *rows) {
      const auto* name = row.empty() ? nullptr : std::get_if<std::string>(&row[0]);
      if (name == nullptr) continue;
      const auto& models = store.models().models();
      has_model_table |= std::any_of(models.begin(), models.end(),
                                     [&](const ModelSchema* m) { return m->table == *name; });
    }
  }
  if (has_model_table) {
    base::log_debug(kStoreLogTarget, "数据库已初始化（表已存在）| schema 演进由嵌入式迁移负责");
  } else {
    base::log_info(kStoreLogTarget, "空库：嵌入式迁移已建立基线 schema");
  }
  return store;
}

base::Result<std::uint64_t> count_threads(LocalStore& store) {
  return exec_count(store, models::db::Thread::all_statement());
}

base::Result<std::uint64_t> count_my_posts(LocalStore& store) {
  return exec_count(store, models::db::MyPost::all_statement());
}

}  // namespace orvel::core::storage::db
