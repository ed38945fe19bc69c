// The service's asynchronous runtime: one asio io_context run by a few
// worker threads (default_io_workers), and the blocking pool beside it. One
// runtime exists per process; components reach it through current_runtime().
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/error.h"
#include "core/src/runtime/blocking_pool.h"

namespace orvel::core {

// The io_context's threads when the caller names none: a quarter of the
// available processors, and at least two. The work on them is short (HTTP/2
// frames, coroutine steps between awaits); what takes long runs on the
// blocking pool. Every further thread only waits on the io_context's one
// queue, and each hand-over to the io_context then wakes a sleeping thread
// and contends for that queue's lock: with one per processor, Search calls
// at 16 in flight spent about a third of their time in the service waiting
// to be picked up there on a busy 8-processor machine.
unsigned default_io_workers();

class Runtime {
 public:
  // workers == 0: default_io_workers().
  explicit Runtime(unsigned workers = 0, std::size_t max_blocking_threads = 512);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the stoppable blocking work and the workers, shuts the blocking
  // pool down, then destroys every task still suspended (their destructors
  // run; they never resume).
  ~Runtime();

  asio::io_context& io() { return io_; }
  asio::io_context::executor_type executor() { return io_.get_executor(); }
  BlockingPool& blocking() { return blocking_; }
  unsigned worker_count() const { return static_cast<unsigned>(workers_.size()); }

  // The service is shutting down: every job of run_blocking_stoppable,
  // running or still to come, is asked to stop. A job that runs for its
  // caller alone (a search) is then abandoned rather than waited for.
  void stop_stoppable_work() { stopping_.request_stop(); }
  std::stop_token stopping() const { return stopping_.get_token(); }

  // Runs `main` on the workers and waits for its result on the calling
  // thread. An exception escaping `main` is a panic.
  base::Status block_on(asio::awaitable<base::Status> main);

 private:
  asio::io_context io_;
  BlockingPool blocking_;
  std::stop_source stopping_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
};

// The process's runtime; requires one to exist.
Runtime& current_runtime();

}  // namespace orvel::core
