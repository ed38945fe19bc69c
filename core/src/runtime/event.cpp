#include "core/src/runtime/event.h"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace orvel::core {
namespace {

// Shared by the event and the deadline timer: whichever comes first
// completes the wait; the other finds it done.
struct PendingWait {
  std::mutex mutex;
  std::move_only_function<void(bool)> complete;  // empty once used

  void finish(bool result) {
    std::move_only_function<void(bool)> f;
    {
      std::lock_guard lock(mutex);
      f = std::move(complete);
      complete = nullptr;
    }
    if (f) f(result);
  }
};

}  // namespace

void OneShotEvent::set() {
  std::move_only_function<void(bool)> waiter;
  {
    std::lock_guard lock(mutex_);
    if (set_) return;
    set_ = true;
    waiter = std::move(waiter_);
    waiter_ = nullptr;
  }
  if (waiter) waiter(true);
}

bool OneShotEvent::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

asio::awaitable<bool> OneShotEvent::wait(std::optional<Clock::time_point> deadline) {
  auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [&](auto handler) {
        auto pending = std::make_shared<PendingWait>();
        pending->complete = [h = std::move(handler)](bool result) mutable {
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, [h = std::move(h), result]() mutable { std::move(h)(result); });
        };
        // Everything this takes from the coroutine's frame (executor,
        // deadline) is taken before the waiter is published: from then on a
        // set() on another thread can complete the wait, and the coroutine
        // can resume and end on another runtime thread while this still runs.
        std::shared_ptr<asio::steady_timer> timer;
        if (deadline) timer = std::make_shared<asio::steady_timer>(executor, *deadline);
        {
          std::unique_lock lock(mutex_);
          if (!set_) {
            waiter_ = [pending](bool r) { pending->finish(r); };
            lock.unlock();
            if (timer) {
              // The timer is not cancelled when the event wins: it fires
              // later and finds the wait done.
              timer->async_wait([pending, timer](const std::error_code& ec) {
                if (!ec) pending->finish(false);
              });
            }
            return;
          }
        }
        pending->finish(true);
      },
      asio::use_awaitable);
}

std::shared_ptr<OneShotEvent> Notify::register_waiter() {
  auto waiter = std::make_shared<OneShotEvent>();
  std::lock_guard lock(mutex_);
  waiters_.push_back(waiter);
  return waiter;
}

void Notify::notify_waiters() {
  std::vector<std::shared_ptr<OneShotEvent>> woken;
  {
    std::lock_guard lock(mutex_);
    woken.swap(waiters_);
  }
  for (auto& w : woken) w->set();
}

}  // namespace orvel::core
