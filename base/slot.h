// A process-wide swappable slot: one shared, immutable value that readers
// snapshot without locking and a writer replaces whole in one exchange.
#pragma once

#include <atomic>
#include <memory>

namespace orvel::base {

template <typename T>
class Slot {
 public:
  Slot() = default;
  explicit Slot(std::shared_ptr<const T> initial) : value_(std::move(initial)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // A counted snapshot; stays valid after a later store.
  std::shared_ptr<const T> load() const { return value_.load(std::memory_order_acquire); }
  void store(std::shared_ptr<const T> v) { value_.store(std::move(v), std::memory_order_release); }
  std::shared_ptr<const T> exchange(std::shared_ptr<const T> v) {
    return value_.exchange(std::move(v), std::memory_order_acq_rel);
  }
  // Stores `v` only while the slot still holds `current` (the same object);
  // false, and nothing changed, once something else replaced it.
  bool replace(std::shared_ptr<const T> current, std::shared_ptr<const T> v) {
    return value_.compare_exchange_strong(current, std::move(v), std::memory_order_acq_rel);
  }

 private:
  std::atomic<std::shared_ptr<const T>> value_;
};

}  // namespace orvel::base
