#include "core/src/runtime/semaphore.h"

#include <algorithm>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace orvel::core {

void Semaphore::Permit::release() {
  if (auto* owner = std::exchange(owner_, nullptr)) owner->give_back();
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void Semaphore::give_back() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      ++available_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // The permit passes straight to the next waiter; if its task is gone
  // before the grant lands, the permit is destroyed with the grant and
  // comes back here.
  next->grant(Permit(this));
}

bool Semaphore::withdraw(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  auto it = std::ranges::find(waiters_, waiter);
  if (it == waiters_.end()) return false;
  waiters_.erase(it);
  return true;
}

asio::awaitable<std::optional<Semaphore::Permit>> Semaphore::acquire(
    std::optional<Clock::time_point> deadline) {
  auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(std::optional<Permit>)>(
      [&](auto handler) {
        {
          std::unique_lock lock(mutex_);
          if (available_ > 0 && waiters_.empty()) {
            --available_;
            lock.unlock();
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, [h = std::move(handler), p = Permit(this)]() mutable {
              std::move(h)(std::optional<Permit>(std::move(p)));
            });
            return;
          }
          if (deadline && Clock::now() >= *deadline) {
            lock.unlock();
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(std::nullopt); });
            return;
          }
          // Everything taken from this function's captures (the executor,
          // the deadline, this) is taken before the waiter is published:
          // from then on a give_back on another thread can grant it, and
          // the awaiting coroutine can resume and free these captures while
          // this still runs.
          Semaphore* self = this;
          std::shared_ptr<asio::steady_timer> timer;
          if (deadline) timer = std::make_shared<asio::steady_timer>(executor, *deadline);
          auto waiter = std::make_shared<Waiter>();
          waiter->grant = [h = std::move(handler)](std::optional<Permit> p) mutable {
            auto ex = asio::get_associated_executor(h);
            asio::post(ex, [h = std::move(h), p = std::move(p)]() mutable {
              std::move(h)(std::move(p));
            });
          };
          waiters_.push_back(waiter);
          lock.unlock();
          if (!timer) return;
          timer->async_wait([self, waiter, timer](const std::error_code& ec) {
            if (ec) return;
            if (self->withdraw(waiter)) waiter->grant(std::nullopt);
          });
        }
      },
      asio::use_awaitable);
}

}  // namespace orvel::core
