// Which tracked values are still held somewhere in the process.
//
// A value is registered once and handed out as a shared Tracked handle; it
// counts as living while any copy of the handle exists, and list() hands out
// new handles to every living value. Garbage collection uses it to spare the
// files of every segment some reader, writer or merge still holds.
//
// Dead entries are swept lazily: whenever the lock is taken and the entry
// list holds at least twice as many entries as living values, dead entries
// are removed (the last entry moves into the freed place).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace sorvik {

template <typename T>
class TrackedInventory;

namespace detail {
template <typename T>
struct InventoryState;

template <typename T>
struct TrackedObject {
  TrackedObject(T v, std::shared_ptr<InventoryState<T>> s) : value(std::move(v)), state(std::move(s)) {}
  ~TrackedObject();
  T value;
  std::shared_ptr<InventoryState<T>> state;
};

template <typename T>
struct InventoryState {
  std::mutex mu;
  std::vector<std::weak_ptr<TrackedObject<T>>> items;
  std::size_t count = 0;

  // requires: mu held.
  void sweep_if_needed() {
    if (items.empty() || items.size() < 2 * count) return;
    std::size_t i = 0;
    while (i < items.size()) {
      if (items[i].expired()) {
        items[i] = std::move(items.back());
        items.pop_back();
      } else {
        ++i;
      }
    }
  }
};

template <typename T>
TrackedObject<T>::~TrackedObject() {
  std::lock_guard lock(state->mu);
  state->sweep_if_needed();
  --state->count;
}
}  // namespace detail

// A shared, immutable handle to a tracked value.
template <typename T>
class Tracked {
 public:
  const T& operator*() const { return object_->value; }
  const T* operator->() const { return &object_->value; }
  // Handles of one registration are the same object.
  bool same_object(const Tracked& other) const { return object_ == other.object_; }
  long use_count() const { return object_.use_count(); }

 private:
  friend class TrackedInventory<T>;
  explicit Tracked(std::shared_ptr<const detail::TrackedObject<T>> object) : object_(std::move(object)) {}
  std::shared_ptr<const detail::TrackedObject<T>> object_;
};

template <typename T>
class TrackedInventory {
 public:
  TrackedInventory() : state_(std::make_shared<detail::InventoryState<T>>()) {}

  Tracked<T> track(T value) const {
    auto object = std::make_shared<detail::TrackedObject<T>>(std::move(value), state_);
    {
      std::lock_guard lock(state_->mu);
      state_->sweep_if_needed();
      state_->items.push_back(object);
      ++state_->count;
    }
    return Tracked<T>(std::move(object));
  }

  // New handles to the living values, in entry order.
  std::vector<Tracked<T>> list() const {
    std::vector<Tracked<T>> out;
    std::lock_guard lock(state_->mu);
    state_->sweep_if_needed();
    for (const auto& weak : state_->items) {
      // lock() never revives a value whose last handle is gone.
      if (auto strong = weak.lock()) out.push_back(Tracked<T>(std::move(strong)));
    }
    return out;
  }

  // Entries kept, dead ones not yet swept included (for tests).
  std::size_t entry_count() const {
    std::lock_guard lock(state_->mu);
    return state_->items.size();
  }

 private:
  std::shared_ptr<detail::InventoryState<T>> state_;
};

}  // namespace sorvik
