// The service's asynchronous runtime: one asio io_context run by one worker
// thread per processor, and the blocking pool beside it. One runtime exists
// per process; components reach it through current_runtime().
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "base/error.h"
#include "core/src/runtime/blocking_pool.h"

namespace orvel::core {

class Runtime {
 public:
  // workers == 0: one per available processor.
  explicit Runtime(unsigned workers = 0, std::size_t max_blocking_threads = 512);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the workers, shuts the blocking pool down, then destroys every
  // task still suspended (their destructors run; they never resume).
  ~Runtime();

  asio::io_context& io() { return io_; }
  asio::io_context::executor_type executor() { return io_.get_executor(); }
  BlockingPool& blocking() { return blocking_; }
  unsigned worker_count() const { return static_cast<unsigned>(workers_.size()); }

  // Runs `main` on the workers and waits for its result on the calling
  // thread. An exception escaping `main` is a panic.
  base::Status block_on(asio::awaitable<base::Status> main);

 private:
  asio::io_context io_;
  BlockingPool blocking_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
};

// The process's runtime; requires one to exist.
Runtime& current_runtime();

}  // namespace orvel::core
