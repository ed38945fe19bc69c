// Callbacks run after a change of meta.json.
//
// The router keeps weak references: a callback stays registered while its
// owner keeps the WatchRegistration. A broadcast runs the live callbacks,
// in registration order, one after the other on a short-lived thread of its
// own, and hands back a completion the caller may wait for.
#pragma once

#include <future>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "search/src/directory/directory.h"

namespace sorvik {

class BroadcastCompletion {
 public:
  explicit BroadcastCompletion(std::future<void> done) : done_(std::move(done)) {}
  // Blocks until every callback of the broadcast returned; fails with
  // "One of the callback panicked." when the callbacks never completed.
  std::expected<void, std::string> wait();

 private:
  std::future<void> done_;
};

class WatchEventRouter {
 public:
  WatchRegistration subscribe(WatchCallback callback);
  BroadcastCompletion broadcast();
  // Registered entries, dead ones not yet pruned included (for tests).
  std::size_t entry_count() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::weak_ptr<const WatchCallback>> callbacks_;
};

}  // namespace sorvik
