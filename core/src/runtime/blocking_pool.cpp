#include "core/src/runtime/blocking_pool.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/panic.h"
#include "base/thread.h"

namespace orvel::core {

namespace {

// A thread waiting for work, on its own wake-up.
struct IdleThread {
  std::condition_variable wake;
  bool woken = false;  // taken off the idle stack for a job
};

}  // namespace

struct BlockingPool::State {
  std::mutex mutex;
  std::condition_variable all_exited;
  std::deque<std::move_only_function<void()>> queue;
  std::size_t max_threads = 0;
  std::chrono::milliseconds keep_alive{0};
  std::size_t threads = 0;  // live threads
  // The threads waiting for work, the one that waited least on top: a job
  // wakes the thread whose caches still hold what the last jobs read, and
  // the threads at the bottom are the ones the keep-alive period ends.
  std::vector<std::shared_ptr<IdleThread>> idle;
  bool shutting_down = false;
  int shutdown_event = -1;

  ~State() {
    if (shutdown_event >= 0) ::close(shutdown_event);
  }
};

namespace {

void worker_loop(const std::shared_ptr<BlockingPool::State>& s) {
  // Shared with a submit that wakes it, which signals after unlocking.
  const auto me = std::make_shared<IdleThread>();
  std::unique_lock lock(s->mutex);
  for (;;) {
    if (s->queue.empty() && !s->shutting_down) {
      me->woken = false;
      s->idle.push_back(me);
      const bool woke = me->wake.wait_for(lock, s->keep_alive, [&] { return me->woken || s->shutting_down; });
      if (!me->woken) std::erase(s->idle, me);
      if (!woke) break;  // idle for the whole keep-alive period
    }
    if (s->shutting_down) break;
    // A thread that ended a job first may have taken the one this thread
    // was woken for.
    if (s->queue.empty()) continue;
    auto job = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // whatever the job captured goes before the next wait
    lock.lock();
  }
  --s->threads;
  s->all_exited.notify_all();
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads;
  state_->keep_alive = keep_alive;
  state_->shutdown_event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ORVEL_CHECK(state_->shutdown_event >= 0);
}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(std::move_only_function<void()> job) {
  std::unique_lock lock(state_->mutex);
  if (state_->shutting_down) return;
  state_->queue.push_back(std::move(job));
  if (!state_->idle.empty()) {
    std::shared_ptr<IdleThread> next = std::move(state_->idle.back());
    state_->idle.pop_back();
    next->woken = true;
    // Woken after the unlock, the idle thread does not wait again at once
    // for the lock this submit still holds.
    lock.unlock();
    next->wake.notify_one();
    return;
  }
  if (state_->threads < state_->max_threads) {
    try {
      base::start_thread("orvel-blocking", [s = state_] { worker_loop(s); }).detach();
      ++state_->threads;
    } catch (const std::system_error& e) {
      // The system refused a thread: the running ones take the job later;
      // with none running it would never run.
      if (state_->threads == 0) {
        lock.unlock();
        base::panic(std::string("cannot start a blocking-pool thread: ") + e.what());
      }
    }
  }
}

int BlockingPool::shutdown_fd() const { return state_->shutdown_event; }

void BlockingPool::shutdown() {
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::unique_lock lock(state_->mutex);
    if (!state_->shutting_down) {
      state_->shutting_down = true;
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(state_->shutdown_event, &one, sizeof one);
      dropped.swap(state_->queue);
      for (const auto& idle : state_->idle) idle->wake.notify_one();
    }
    state_->all_exited.wait(lock, [&] { return state_->threads == 0; });
  }
  // Dropped jobs are destroyed outside the lock: what they own may wake
  // other code.
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

std::size_t BlockingPool::idle_thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle.size();
}

}  // namespace orvel::core
