// The service's asynchronous runtime: one event loop per worker thread, and
// the blocking pool beside them. One runtime exists per process; components
// reach it through current_runtime().
//
// Each worker runs an io_context of its own, so nothing the workers do
// shares one queue or one lock: a hand-over between two threads touches
// only the receiving loop's queue, and work that stays on its loop (a
// connection's frames, its calls' coroutine steps) takes no lock at all. A
// connection lives on one loop from accept to close (the RPC server spreads
// them); blocking work goes to the pool and resumes on the loop it came from.
//
// The first loop is the main loop: block_on runs the main task there, and
// what the process has one of lives there too (signals, the standard-input
// channel, the HTTP engine, the commit loop of the index).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <vector>

#include "base/error.h"
#include "core/src/runtime/blocking_pool.h"

namespace orvel::core {

// Worker threads when the caller names none: one per available processor.
unsigned default_workers();

class Runtime {
 public:
  // workers == 0: default_workers().
  explicit Runtime(unsigned workers = 0, std::size_t max_blocking_threads = 512);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the stoppable blocking work and every loop (joining its thread),
  // shuts the blocking pool down, then destroys every task still suspended
  // on any loop (their destructors
  // run; they never resume).
  ~Runtime();

  // The main loop.
  asio::io_context& io();
  asio::io_context::executor_type executor() { return io().get_executor(); }
  // The loop the calling thread runs; the main loop on a thread that runs
  // none (the blocking pool's, the engine's, a test's).
  asio::io_context::executor_type local_executor();
  // Every loop, the main loop first. Each is run by one thread only, so
  // what runs on one loop needs no strand.
  std::vector<asio::any_io_executor> loops();

  BlockingPool& blocking() { return blocking_; }
  unsigned worker_count() const { return static_cast<unsigned>(loops_.size()); }

  // The service is shutting down: every job of run_blocking_stoppable,
  // running or still to come, is asked to stop. A job that runs for its
  // caller alone (a search) is then abandoned rather than waited for.
  void stop_stoppable_work() { stopping_.request_stop(); }
  std::stop_token stopping() const { return stopping_.get_token(); }

  // Runs `main` on the main loop and waits for its result on the calling
  // thread. An exception escaping `main` is a panic.
  base::Status block_on(asio::awaitable<base::Status> main);

  class Loop;  // an io_context and the thread that runs it

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  BlockingPool blocking_;
  std::stop_source stopping_;
};

// The process's runtime; requires one to exist.
Runtime& current_runtime();

// Asks for the memory the allocator keeps after a large piece of work (a
// rebuild, a burst of large requests) to go back to the system: it is done
// on the blocking pool, off the loops; requests made before it starts are
// served by the same run. Without a runtime it is done on the calling
// thread at once. Any thread.
void give_back_memory_soon();

// Documents handled (a commit's additions and deletions, a merge's
// documents) after which the memory the allocator keeps is worth giving
// back: tens of megabytes of postings, stored text and buffers passed
// through the heap on their way to disk.
inline constexpr std::uint64_t kGiveBackAfterDocuments = 10'000;

// Counts work towards the next give-back: once the documents handled since
// the last give-back reach kGiveBackAfterDocuments, asks for one
// (give_back_memory_soon). A large commit or merge is followed by one; a
// burst of them by one per that many documents, not one each. Any thread.
void count_work_for_give_back(std::uint64_t documents);

// The give-backs this process has run (tests, diagnostics).
std::uint64_t memory_give_backs();

}  // namespace orvel::core
