// Awaiting work under a hard deadline: the work runs as a task of its own,
// and the waiter resumes with its result, or with nothing as soon as the
// deadline passes (the work then runs on and its late result is dropped).
//
// Only the work's task holds the shared record through which the result is
// delivered, and the record holds the waiter: if the runtime goes while the
// work is suspended, the work's task is destroyed, then the record, then
// the waiter, and nothing is left behind.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace orvel::core::api {

namespace deadline_detail {

template <typename T>
struct Delivery {
  std::mutex mutex;
  std::move_only_function<void(std::optional<T>)> complete;  // empty once used

  static void finish(const std::shared_ptr<Delivery>& d, std::optional<T> value) {
    std::move_only_function<void(std::optional<T>)> f;
    {
      std::lock_guard lock(d->mutex);
      f = std::move(d->complete);
      d->complete = nullptr;
    }
    if (f) f(std::move(value));
  }
};

template <typename T>
asio::awaitable<void> deliver(std::shared_ptr<Delivery<T>> delivery, asio::awaitable<T> work) {
  T value = co_await std::move(work);
  Delivery<T>::finish(delivery, std::move(value));
}

}  // namespace deadline_detail

// requires: `work` is a named awaitable handed over with std::move (g++ 12
// mishandles temporaries passed to coroutines inside co_await).
template <typename T>
asio::awaitable<std::optional<T>> await_with_deadline(asio::any_io_executor executor, asio::awaitable<T> work,
                                                      std::chrono::steady_clock::time_point deadline) {
  using Delivery = deadline_detail::Delivery<T>;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<T>)>(
      [&](auto handler) {
        // Everything taken from the captures (the executor, the deadline,
        // the work) is taken before the timer is armed: a deadline that is
        // due at once completes the wait on another thread, and the waiter
        // can resume and free them while this still runs.
        asio::any_io_executor spawn_on = executor;
        auto delivery = std::make_shared<Delivery>();
        delivery->complete = [h = std::move(handler)](std::optional<T> value) mutable {
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, [h = std::move(h), value = std::move(value)]() mutable { std::move(h)(std::move(value)); });
        };
        auto timer = std::make_shared<asio::steady_timer>(executor, deadline);
        std::weak_ptr<Delivery> weak = delivery;
        auto task = deadline_detail::deliver<T>(std::move(delivery), std::move(work));
        timer->async_wait([weak = std::move(weak), timer](const std::error_code& ec) {
          if (ec) return;
          if (auto d = weak.lock()) Delivery::finish(d, std::nullopt);
        });
        asio::co_spawn(spawn_on, std::move(task), asio::detached);
      },
      asio::use_awaitable);
}

}  // namespace orvel::core::api
