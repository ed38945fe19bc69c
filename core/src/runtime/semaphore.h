// A counting semaphore for coroutines on the runtime. Waiters are served in
// the order they arrived; a permit is an object that gives itself back when
// it goes away, so it returns on every path (an error, an exception, a task
// destroyed while the grant was on its way to it).
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace orvel::core {

class Semaphore {
 public:
  using Clock = std::chrono::steady_clock;

  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    // Gives the permit back now; idempotent.
    void release();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class Semaphore;
    explicit Permit(Semaphore* owner) : owner_(owner) {}
    Semaphore* owner_ = nullptr;
  };

  explicit Semaphore(std::size_t permits) : available_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Completes with a permit, or with nothing once `deadline` has passed.
  // requires: the semaphore outlives every permit it hands out, and every
  // deadline its waiters gave (the deadline's timer runs on after a grant).
  asio::awaitable<std::optional<Permit>> acquire(std::optional<Clock::time_point> deadline = std::nullopt);

  std::size_t available() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::move_only_function<void(std::optional<Permit>)> grant;
  };

  void give_back();
  // Removes a waiter whose deadline passed; false when it was granted first.
  bool withdraw(const std::shared_ptr<Waiter>& waiter);

  mutable std::mutex mutex_;
  std::size_t available_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace orvel::core
