// A pool of connections to one database file.
//
// Connections are opened on demand up to a limit (twice the processors, see
// default_pool_size) and lent out one caller at a time; a returned
// connection is kept for the next caller. A caller that finds every
// connection lent waits for one to come back, up to kAcquireTimeout.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "core/src/sql/connection.h"

namespace orvel::core::sql {

class ConnectionPool;

// A connection lent by the pool (returned when this goes away) or borrowed
// from an open transaction (left alone when this goes away).
class PooledConnection {
 public:
  static PooledConnection borrowed(Connection& conn) { return PooledConnection(nullptr, &conn); }
  PooledConnection(PooledConnection&& other) noexcept;
  PooledConnection& operator=(PooledConnection&&) = delete;
  PooledConnection(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_; }

 private:
  friend class ConnectionPool;
  PooledConnection(std::shared_ptr<ConnectionPool> pool, Connection* conn)
      : pool_(std::move(pool)), conn_(conn) {}

  std::shared_ptr<ConnectionPool> pool_;  // null when borrowed
  Connection* conn_;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  static constexpr std::chrono::seconds kAcquireTimeout{30};

  // Opens the first connection at once, so that a file that cannot be
  // opened fails here.
  static base::Result<std::shared_ptr<ConnectionPool>> open(std::filesystem::path file,
                                                            std::size_t max_connections);

  base::Result<PooledConnection> acquire();

  std::size_t max_connections() const { return max_; }
  // Connections opened so far (lent or idle).
  std::size_t open_connections() const;

 private:
  friend class PooledConnection;
  ConnectionPool(std::filesystem::path file, std::size_t max) : file_(std::move(file)), max_(max) {}
  void release(Connection* conn);

  const std::filesystem::path file_;
  const std::size_t max_;
  mutable std::mutex mu_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Connection>> all_;  // guarded by mu_
  std::vector<Connection*> idle_;                 // guarded by mu_
  std::size_t opening_ = 0;                       // guarded by mu_
};

// What a typed statement runs on: the database (a pooled connection per
// call) or an open transaction (its own connection, call after call).
class Executor {
 public:
  virtual ~Executor() = default;
  virtual base::Result<PooledConnection> connection() = 0;
};

// Twice the processors available to the process, counting 1 when unknown.
std::size_t default_pool_size();

}  // namespace orvel::core::sql
