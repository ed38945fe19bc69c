// The local store: data.db in the application directory.
//
// open_local_store opens the file once per process, brings its schema up to
// date with the embedded migrations and returns the LocalStore handle.
// Copies of the handle share one connection pool; they are cheap to make and
// safe to use from several threads at once. Every call blocks: run it on the
// blocking pool, never on an asynchronous worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/src/models/db/migrations.h"
#include "core/src/sql/connection.h"
#include "core/src/sql/pool.h"
#include "core/src/sql/schema.h"

namespace orvel::core::storage::db {

inline constexpr std::string_view kDatabaseFileName = "data.db";
inline constexpr std::string_view kStoreLogTarget = "orvel_core::storage::db";

class Transaction;

enum class TransactionMode : std::uint8_t {
  kWrite,  // BEGIN IMMEDIATE: takes the write lock at once, so a transaction
           // that reads and then writes never fails half-way on a busy lock
  kRead,   // BEGIN: a consistent snapshot for reads
};

class LocalStore final : public sql::Executor {
 public:
  LocalStore(std::shared_ptr<sql::ConnectionPool> pool,
             std::shared_ptr<const sql::ModelRegistry> models)
      : pool_(std::move(pool)), models_(std::move(models)) {}

  // A pooled connection for one call.
  base::Result<sql::PooledConnection> connection() override;

  // Dropping the transaction without commit rolls it back.
  base::Result<Transaction> begin(TransactionMode mode = TransactionMode::kWrite);

  // Raw statements: runs every statement of `sql`, discarding rows.
  base::Status execute(std::string_view sql);
  // Raw statement: one statement with bound parameters; its rows.
  base::Result<std::vector<sql::SqlRow>> fetch_all(std::string_view sql,
                                                   const std::vector<sql::SqlValue>& params = {});

  const sql::ModelRegistry& models() const { return *models_; }
  sql::ConnectionPool& pool() const { return *pool_; }

 private:
  std::shared_ptr<sql::ConnectionPool> pool_;
  std::shared_ptr<const sql::ModelRegistry> models_;
};

class Transaction final : public sql::Executor {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  // The transaction's own connection; requires: still open.
  base::Result<sql::PooledConnection> connection() override;

  base::Status commit();
  base::Status rollback();

 private:
  friend class LocalStore;
  explicit Transaction(sql::PooledConnection conn) : conn_(std::move(conn)) {}

  std::optional<sql::PooledConnection> conn_;  // empty once committed or rolled back
};

struct MigrationCounts {
  std::uint64_t applied = 0;
  std::uint64_t skipped = 0;
};

// Applies, in order, each migration whose identifier is not yet recorded in
// __brisko_migrations, each in its own transaction together with its
// record. Stops at the first failure; migrations applied before it stay.
base::Result<MigrationCounts> apply_migrations(
    LocalStore& store, std::span<const models::db::EmbeddedMigration> migrations);

// Opens data.db in the application directory (the caller passes
// get_app_dir()'s result), applies the settings and the embedded
// migrations, and returns the handle. The error's outermost context names
// the failed step.
base::Result<LocalStore> open_local_store(const base::Result<std::filesystem::path>& app_dir);

// The same on an explicit list of migrations (the store's tests bring a
// database to an older schema with a prefix of the list).
base::Result<LocalStore> open_local_store(
    const base::Result<std::filesystem::path>& app_dir,
    std::span<const models::db::EmbeddedMigration> migrations);

// The number of rows in threads and in my_posts (start-up decides from
// them whether the search index needs a rebuild).
base::Result<std::uint64_t> count_threads(LocalStore& store);
base::Result<std::uint64_t> count_my_posts(LocalStore& store);

}  // namespace orvel::core::storage::db
