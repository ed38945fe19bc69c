// The one-shot shutdown notice: the standard-input watcher sends it once
// (on "exit" or at the end of input), the shutdown signal awaits it. A
// notice sent before anyone waits is remembered.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <utility>

#include "core/src/runtime/event.h"

namespace orvel::core {

class ShutdownSender {
 public:
  explicit ShutdownSender(std::shared_ptr<OneShotEvent> event) : event_(std::move(event)) {}
  // Sends the notice; later calls do nothing.
  void send() {
    if (event_) event_->set();
  }

 private:
  std::shared_ptr<OneShotEvent> event_;
};

class ShutdownReceiver {
 public:
  explicit ShutdownReceiver(std::shared_ptr<OneShotEvent> event) : event_(std::move(event)) {}
  // Completes once the notice has been sent.
  asio::awaitable<void> wait() const { co_await event_->wait(); }
  bool received() const { return event_->is_set(); }
  // Completes a pending wait() without a notice: used once the stop came
  // from elsewhere, so that no waiter stays suspended on the notice.
  void close() const { event_->set(); }

 private:
  std::shared_ptr<OneShotEvent> event_;
};

inline std::pair<ShutdownSender, ShutdownReceiver> make_shutdown_notice() {
  auto event = std::make_shared<OneShotEvent>();
  return {ShutdownSender(event), ShutdownReceiver(event)};
}

}  // namespace orvel::core
