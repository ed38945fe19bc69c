// A one-shot result: one value handed from one thread to another, once.
//
// The sender either sends or goes without sending (its thread failed, its
// job was dropped); the receiver then learns that no value will come instead
// of waiting for ever.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/panic.h"

namespace orvel::base {

namespace oneshot_detail {

template <typename T>
struct State {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> value;
  bool closed = false;  // sent, or the sender is gone
  bool receiver_gone = false;
};

}  // namespace oneshot_detail

template <typename T>
class OneShotSender;
template <typename T>
class OneShotReceiver;
template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot();

template <typename T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { close(); }

  // Hands over the value; false when the receiver is already gone (the
  // value is then dropped). Consumes the sender.
  bool send(T value) && {
    ORVEL_CHECK(state_ != nullptr);
    auto state = std::move(state_);
    bool delivered;
    {
      std::lock_guard lock(state->mutex);
      delivered = !state->receiver_gone;
      if (delivered) state->value.emplace(std::move(value));
      state->closed = true;
    }
    state->ready.notify_all();
    return delivered;
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot<T>();
  explicit OneShotSender(std::shared_ptr<oneshot_detail::State<T>> state) : state_(std::move(state)) {}

  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    state_->ready.notify_all();
    state_.reset();
  }

  std::shared_ptr<oneshot_detail::State<T>> state_;
};

template <typename T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { leave(); }

  // Waits for the value; nothing when the sender went without sending.
  // Consumes the receiver.
  std::optional<T> wait() && {
    ORVEL_CHECK(state_ != nullptr);
    auto state = std::move(state_);
    std::unique_lock lock(state->mutex);
    state->ready.wait(lock, [&] { return state->closed; });
    return std::move(state->value);
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot<T>();
  explicit OneShotReceiver(std::shared_ptr<oneshot_detail::State<T>> state) : state_(std::move(state)) {}

  void leave() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->value.reset();
  }

  std::shared_ptr<oneshot_detail::State<T>> state_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto state = std::make_shared<oneshot_detail::State<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace orvel::base
