// A multi-producer, multi-consumer queue between threads.
//
// Both ends are handles that can be copied: every copy counts. When the last
// sender goes, receivers still get every queued value and then see the end
// of the stream; when the last receiver goes, sending fails at once (and a
// sender waiting for room wakes up and fails), so no producer blocks for a
// consumer that is gone.
//
// A bounded channel makes a producer wait while it holds `capacity` values:
// a slow consumer holds back its producers instead of letting the queue
// take all memory.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/panic.h"

namespace orvel::base {

namespace channel_detail {

template <typename T>
struct State {
  explicit State(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue;
  const std::size_t capacity;
  std::size_t senders = 1;
  std::size_t receivers = 1;
};

}  // namespace channel_detail

template <typename T>
class Sender;
template <typename T>
class Receiver;
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity);

// What a failed send hands back: the value nobody will receive.
template <typename T>
struct SendError {
  T value;
};

template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      release();
      state_ = other.state_;
      attach();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value`, waiting for room in a bounded channel. Fails, giving
  // the value back, when no receiver is left.
  std::expected<void, SendError<T>> send(T value) {
    ORVEL_CHECK(state_ != nullptr);
    std::unique_lock lock(state_->mutex);
    state_->not_full.wait(lock, [&] {
      return state_->receivers == 0 || state_->queue.size() < state_->capacity;
    });
    if (state_->receivers == 0) return std::unexpected(SendError<T>{std::move(value)});
    state_->queue.push_back(std::move(value));
    lock.unlock();
    state_->not_empty.notify_one();
    return {};
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> bounded_channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->not_empty.notify_all();
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver(const Receiver& other) : state_(other.state_) { attach(); }
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(const Receiver& other) {
    if (this != &other) {
      release();
      state_ = other.state_;
      attach();
    }
    return *this;
  }
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The next value, waiting while the channel is empty and a sender is
  // left; nothing once the last sender is gone and the queue is drained.
  std::optional<T> recv() {
    ORVEL_CHECK(state_ != nullptr);
    std::unique_lock lock(state_->mutex);
    state_->not_empty.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return take(lock);
  }

  // The next value if one is queued now; never waits.
  std::optional<T> try_recv() {
    ORVEL_CHECK(state_ != nullptr);
    std::unique_lock lock(state_->mutex);
    return take(lock);
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> bounded_channel<T>(std::size_t);
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  std::optional<T> take(std::unique_lock<std::mutex>& lock) {
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->queue.front()));
    state_->queue.pop_front();
    lock.unlock();
    state_->not_full.notify_one();
    return value;
  }
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  void release() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->receivers == 0;
    }
    if (last) state_->not_full.notify_all();
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

// A channel that holds at most `capacity` values. requires: capacity >= 1.
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  ORVEL_CHECK(capacity >= 1);
  auto state = std::make_shared<channel_detail::State<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// A channel whose senders never wait.
template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return bounded_channel<T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace orvel::base
