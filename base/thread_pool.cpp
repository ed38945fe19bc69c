#include "base/thread_pool.h"

#include <system_error>
#include <utility>

#include "base/panic.h"
#include "base/thread.h"

namespace orvel::base {

OsResult<std::unique_ptr<ThreadPool>> ThreadPool::start(std::size_t threads, std::string name_prefix) {
  ORVEL_CHECK(threads >= 1);
  std::unique_ptr<ThreadPool> pool(new ThreadPool());
  pool->threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      ThreadPool* p = pool.get();
      pool->threads_.push_back(start_thread(name_prefix + std::to_string(i), [p] { p->run_jobs(); }));
    } catch (const std::system_error& e) {
      return std::unexpected(e.code().value());  // the destructor stops those started
    }
  }
  return pool;
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  has_job_.notify_all();
  for (auto& t : threads_) t.join();
}

void ThreadPool::execute(Job job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  has_job_.notify_one();
}

void ThreadPool::run_jobs() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      has_job_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and nothing left to run
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

void ThreadPool::Scope::spawn(Job job) {
  {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  pool_.execute([this, job = std::move(job)]() mutable {
    job();
    // Destroy what the job holds before the scope may end: it may borrow
    // from the scope's caller too.
    job = nullptr;
    std::lock_guard lock(mutex_);
    if (--running_ == 0) done_.notify_all();
  });
}

void ThreadPool::wait_for(Scope& s) {
  std::unique_lock lock(s.mutex_);
  s.done_.wait(lock, [&] { return s.running_ == 0; });
}

}  // namespace orvel::base
