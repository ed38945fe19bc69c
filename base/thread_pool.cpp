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
      pool->threads_.push_back(
          start_thread(name_prefix + std::to_string(i), [queue = pool->queue_] { run_jobs(queue); }));
    } catch (const std::system_error& e) {
      return std::unexpected(e.code().value());  // the destructor stops those started
    }
  }
  return pool;
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->stopping = true;
  }
  queue_->has_job.notify_all();
  for (auto& t : threads_) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // destroyed by one of its own jobs
    } else {
      t.join();
    }
  }
}

void ThreadPool::execute(Job job) {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->jobs.push_back(std::move(job));
  }
  queue_->has_job.notify_one();
}

void ThreadPool::run_jobs(const std::shared_ptr<Queue>& queue) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(queue->mutex);
      queue->has_job.wait(lock, [&] { return queue->stopping || !queue->jobs.empty(); });
      if (queue->jobs.empty()) return;  // stopping, and nothing left to run
      job = std::move(queue->jobs.front());
      queue->jobs.pop_front();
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
