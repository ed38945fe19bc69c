/*
 * Holds watch callbacks through weak references and runs the still-live ones on demand. subscribe
 * returns the sole strong reference it makes, so a callback stays registered while its owner keeps
 * it. broadcast copies strong references under the lock, runs them on a detached thread and
 * signals a promise that BroadcastCompletion::wait reads.
 */
#include "search/src/directory/watch_event_router.h"

#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/panic.h"
#include "base/thread.h"

namespace sorvik {

namespace {
constexpr std::string_view kRouterTarget = "sorvik::directory::watch_event_router";
}

std::expected<void, std::string> BroadcastCompletion::wait() {
  try {
    // get throws future_error when the promise was destroyed without a value, as happens when the
    // thread could not be started.
    done_.get();
    return {};
  } catch (const std::future_error&) {
    return std::unexpected(std::string("One of the callback panicked."));
  }
}

WatchRegistration WatchEventRouter::subscribe(WatchCallback callback) {
  auto registration = std::make_shared<const WatchCallback>(std::move(callback));
  std::unique_lock lock(mu_);
  callbacks_.push_back(registration);
  return registration;
}

std::size_t WatchEventRouter::entry_count() const {
  std::shared_lock lock(mu_);
  return callbacks_.size();
}

BroadcastCompletion WatchEventRouter::broadcast() {
  std::vector<std::shared_ptr<const WatchCallback>> live;
  {
    std::unique_lock lock(mu_);
    std::size_t i = 0;
    while (i < callbacks_.size()) {
      if (auto cb = callbacks_[i].lock()) {
        live.push_back(std::move(cb));
        ++i;
      } else {
        // For a dead entry, the last entry is moved into slot i and i stays put, so the moved
        // entry is checked next.
        callbacks_[i] = std::move(callbacks_.back());
        callbacks_.pop_back();
      }
    }
  }
  std::promise<void> done;
  BroadcastCompletion completion(done.get_future());
  if (live.empty()) {
    done.set_value();
    return completion;
  }
  try {
    orvel::base::start_thread("watch-callbacks", [live = std::move(live), done = std::move(done)]() mutable {
      for (auto& cb : live) {
        (*cb)();
        cb.reset();
      }
      done.set_value();
    }).detach();
  } catch (const std::system_error& e) {
    // The lambda (and with it the promise) is gone: waiters see the failure.
    orvel::base::log_error(kRouterTarget, std::string("Failed to spawn thread to call watch callbacks. Cause: ") + e.what());
  }
  return completion;
}

}  // namespace sorvik
