// Wake-up primitives on top of asio for coroutines on the runtime.
//
// OneShotEvent: set once, remembered; one coroutine at a time awaits it,
// optionally with a deadline.
// Notify: a broadcast that wakes every waiter registered at that moment and
// leaves nothing behind for later ones. A waiter registers first, then
// checks its condition, then waits, so that a broadcast between the check
// and the wait is not missed.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace orvel::core {

class OneShotEvent {
 public:
  using Clock = std::chrono::steady_clock;

  OneShotEvent() = default;
  OneShotEvent(const OneShotEvent&) = delete;
  OneShotEvent& operator=(const OneShotEvent&) = delete;

  // Idempotent; wakes the waiter if there is one. Any thread.
  void set();
  bool is_set() const;

  // Completes with true once the event is set (at once if it already is),
  // or with false when the deadline passes first.
  // requires: no other coroutine is waiting on this event.
  asio::awaitable<bool> wait(std::optional<Clock::time_point> deadline = std::nullopt);

 private:
  mutable std::mutex mutex_;
  bool set_ = false;
  std::move_only_function<void(bool)> waiter_;  // completes the pending wait once
};

class Notify {
 public:
  // Registers interest in the next broadcast.
  std::shared_ptr<OneShotEvent> register_waiter();
  // Wakes every registered waiter.
  void notify_waiters();

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<OneShotEvent>> waiters_;
};

}  // namespace orvel::core
