// A fixed set of named threads that run queued jobs in order of arrival.
//
// Jobs queued while every thread is busy wait their turn. Destroying the
// pool lets the threads finish every job already queued, then joins them:
// a job once queued always runs. A job may destroy the pool itself (it
// held the last reference to the pool's owner): its own thread is then
// left to end once the job returns, instead of joining itself. A job that
// fails fatally ends the process (see panic.h); nothing is caught here.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/os.h"

namespace orvel::base {

class ThreadPool {
 public:
  using Job = std::move_only_function<void()>;

  // Starts `threads` threads named `name_prefix` followed by their index
  // (0, 1, ...). Fails with the errno value when the system refuses a
  // thread; the threads already started are then stopped.
  // requires: threads >= 1.
  static OsResult<std::unique_ptr<ThreadPool>> start(std::size_t threads, std::string name_prefix);

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();

  std::size_t thread_count() const { return threads_.size(); }

  // Queues `job`; never waits.
  void execute(Job job);

  // Jobs spawned through a scope may borrow what the caller of `scope`
  // owns: `scope` returns only when every one of them has ended.
  class Scope {
   public:
    void spawn(Job job);

   private:
    friend class ThreadPool;
    explicit Scope(ThreadPool& pool) : pool_(pool) {}
    ThreadPool& pool_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::size_t running_ = 0;
  };

  // Runs `body` with a scope, then waits for every job it spawned.
  // requires: not called from a job of this pool (with every thread
  // waiting in a scope, no thread would be left to run the jobs).
  template <typename F>
  void scope(F&& body) {
    Scope s(*this);
    std::forward<F>(body)(s);
    wait_for(s);
  }

 private:
  // What the threads share; a thread left running by a destroying job
  // keeps it alive.
  struct Queue {
    std::mutex mutex;
    std::condition_variable has_job;
    std::deque<Job> jobs;
    bool stopping = false;
  };

  ThreadPool() : queue_(std::make_shared<Queue>()) {}
  static void run_jobs(const std::shared_ptr<Queue>& queue);
  void wait_for(Scope& s);

  std::shared_ptr<Queue> queue_;
  std::vector<std::thread> threads_;
};

}  // namespace orvel::base
