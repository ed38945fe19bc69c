#include "core/src/sql/pool.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

namespace orvel::core::sql {

namespace {

// The processors this process may run on: its affinity mask, which a
// container or taskset may keep well below the machine's count. The mask is
// sized for 1024 processors and grown while the kernel says it is too small.
std::size_t available_processors() {
  for (int cpus = 1024; cpus <= (1 << 16); cpus *= 4) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    const int rc = sched_getaffinity(0, size, set);
    const int err = errno;
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? static_cast<std::size_t>(count) : 1;
    if (err != EINVAL) break;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace

std::size_t default_pool_size() { return 2 * available_processors(); }

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(std::move(other.pool_)), conn_(std::exchange(other.conn_, nullptr)) {}

PooledConnection::~PooledConnection() {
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
