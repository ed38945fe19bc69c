/*
 * A byte budget shared across transfers. Grants are strictly in arrival order, and callbacks run
 * outside the lock.
 */
#include "core/src/api/body_budget.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/panic.h"

namespace orvel::core::api {

BodyBudget RESPONSE_BODY_BUDGET(kResponseBodyBudget);

std::size_t BodyBudget::clamp(std::size_t n) const {
  std::lock_guard lock(mutex_);
  return std::min(n, total_);
}

bool BodyBudget::take_or_wait(std::size_t n, std::move_only_function<void()> granted) {
  std::lock_guard lock(mutex_);
  n = std::min(n, total_);
  // A request that fits still waits while others are queued. With 30 free and a 50-byte waiter
  // ahead, a 10-byte request queues too.
  if (waiters_.empty() && n <= available_) {
    available_ -= n;
    return true;
  }
  waiters_.push_back(Waiter{n, std::move(granted)});
  return false;
}

void BodyBudget::give_back(std::size_t n) {
  std::vector<std::move_only_function<void()>> woken;
  {
    std::lock_guard lock(mutex_);
    // Capped at the total, so extra returns cannot inflate the budget.
    available_ = std::min(total_, available_ + n);
    while (!waiters_.empty() && waiters_.front().bytes <= available_) {
      available_ -= waiters_.front().bytes;
      woken.push_back(std::move(waiters_.front().granted));
      waiters_.pop_front();
    }
  }
  // Run after unlocking, so a callback may call back into the budget without deadlocking.
  for (auto& wake : woken) wake();
}

std::size_t BodyBudget::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t BodyBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void BodyBudget::resize_for_testing(std::size_t total) {
  std::lock_guard lock(mutex_);
  ORVEL_CHECK_MSG(available_ == total_ && waiters_.empty(), "the body budget is resized while in use");
  total_ = total;
  available_ = total;
}

}  // namespace orvel::core::api
