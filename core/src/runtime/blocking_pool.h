// A growable pool of threads for blocking work (SQLite, file writes, index
// writes, reads of standard input). Threads are started on demand up to a
// limit and end after an idle period. A job goes to the thread that waited
// least: one that just ended a job still has in its caches what jobs read
// (a search's postings, its own stack), and the threads left waiting are
// the ones that end.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace orvel::core {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 512,
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // shutdown()
  ~BlockingPool();

  // Queues a job. Jobs still queued at shutdown are dropped unrun.
  void submit(std::move_only_function<void()> job);

  // Becomes readable once shutdown has begun: a job that may block on a
  // file descriptor polls it too, so that shutdown never waits on it.
  int shutdown_fd() const;

  // Stops taking jobs, drops the queued ones and waits for running jobs.
  void shutdown();

  std::size_t thread_count() const;
  // The threads waiting for work.
  std::size_t idle_thread_count() const;

  struct State;  // shared with the threads, which may outlive a shutdown wait

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvel::core
