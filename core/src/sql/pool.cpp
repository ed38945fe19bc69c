/*
 * Lends out connections to one file. acquire takes an idle connection first, or else opens a new
 * one with the lock released while counting it in opening_ so that concurrent callers never exceed
 * max_, or else waits on returned_ until the deadline. all_ owns every connection for the pool's
 * lifetime and idle_ points into it. A PooledConnection's destructor calls release, which rolls
 * back an open transaction, returns the connection to idle_ and wakes one waiter.
 */
#include "core/src/sql/pool.h"

#include <utility>

#include "base/processors.h"

namespace orvel::core::sql {

std::size_t default_pool_size() { return 2 * base::available_processors(); }

// Nulling the source's conn_ keeps its destructor from releasing the connection a second time.
PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(std::move(other.pool_)), conn_(std::exchange(other.conn_, nullptr)) {}

PooledConnection::~PooledConnection() {
  // pool_ is null for a borrowed connection, so it is left alone.
  if (pool_ && conn_ != nullptr) pool_->release(conn_);
}

base::Result<std::shared_ptr<ConnectionPool>> ConnectionPool::open(std::filesystem::path file,
                                                                   std::size_t max_connections) {
  std::shared_ptr<ConnectionPool> pool(
      new ConnectionPool(std::move(file), std::max<std::size_t>(1, max_connections)));
  auto first = Connection::open(pool->file_);
  if (!first) return std::unexpected(std::move(first.error()));
  pool->idle_.push_back(first->get());
  pool->all_.push_back(std::move(*first));
  return pool;
}

std::size_t ConnectionPool::open_connections() const {
  std::lock_guard lock(mu_);
  return all_.size();
}

base::Result<PooledConnection> ConnectionPool::acquire() {
  std::unique_lock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + kAcquireTimeout;
  for (;;) {
    if (!idle_.empty()) {
      Connection* conn = idle_.back();
      idle_.pop_back();
      return PooledConnection(shared_from_this(), conn);
    }
    // Example: with max 4, three opened and one being opened, no new connection is opened and the
    // caller waits.
    if (all_.size() + opening_ < max_) {
      ++opening_;
      lock.unlock();
      auto conn = Connection::open(file_);
      lock.lock();
      --opening_;
      if (!conn) {
        returned_.notify_one();  // the slot we held is free again
        return std::unexpected(std::move(conn.error()));
      }
      Connection* raw = conn->get();
      all_.push_back(std::move(*conn));
      return PooledConnection(shared_from_this(), raw);
    }
    // Waking before the deadline, or timing out while a connection is idle or a slot is free,
    // loops back to try again.
    if (returned_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        all_.size() + opening_ >= max_) {
      return base::make_error("pool timed out while waiting for an open connection");
    }
  }
}

void ConnectionPool::release(Connection* conn) {
  // A transaction left open (its owner failed half-way) must not leak into
  // the next caller's work.
  if (!conn->autocommit()) (void)conn->execute_batch("ROLLBACK");
  {
    std::lock_guard lock(mu_);
    idle_.push_back(conn);
  }
  returned_.notify_one();
}

}  // namespace orvel::core::sql
