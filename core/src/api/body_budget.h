// One budget for the response bodies that are in flight across the whole
// process: the bytes that transfers have received and nobody has taken
// yet. Each body's own cap bounds one transfer; this bounds them all, so
// that many large answers at once (images, long thread pages) cannot take
// the process's memory with them.
//
// A transfer sets its bytes aside before its first body byte is kept: the
// announced length when the body is not encoded, else its cap. When they
// are not free it waits (curl holds the transfer paused) and is woken in
// arrival order as other bodies are taken or dropped. A body larger than
// the whole budget waits until the budget is whole and then takes it all.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace orvel::core::api {

inline constexpr std::size_t kResponseBodyBudget = std::size_t{128} << 20;

class BodyBudget {
 public:
  explicit BodyBudget(std::size_t total) : total_(total), available_(total) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // What a request of `n` bytes sets aside: n, at most the whole budget.
  std::size_t clamp(std::size_t n) const;

  // Sets clamp(n) bytes aside and returns true when they are free and
  // nobody waits before; otherwise queues `granted`, which is called (on
  // the thread that gave bytes back, never inside this call) once they
  // have been set aside for it, and returns false. Whoever receives the
  // bytes gives them back with give_back(clamp(n)).
  bool take_or_wait(std::size_t n, std::move_only_function<void()> granted);
  void give_back(std::size_t n);

  std::size_t available() const;
  std::size_t waiting() const;

  // requires: nothing set aside and nobody waiting.
  void resize_for_testing(std::size_t total);

 private:
  struct Waiter {
    std::size_t bytes;
    std::move_only_function<void()> granted;
  };

  mutable std::mutex mutex_;
  std::size_t total_;
  std::size_t available_;
  std::deque<Waiter> waiters_;
};

extern BodyBudget RESPONSE_BODY_BUDGET;

}  // namespace orvel::core::api
