// One writer replaces a slot's value over and over while readers snapshot
// it, keep the snapshot a while and drop it. Built into the unit tests and,
// alone, into a ThreadSanitizer binary; it needs nothing but the slot and
// the standard library.
//
// A slot that is not atomic (a plain shared_ptr, say) tears here: a reader
// copies the pointer of one value and the reference count of another, so a
// snapshot can point at a value already freed, a value is freed twice, or
// one is never freed. Each value therefore carries its number twice and a
// seal that its destructor breaks, and every value made is counted until
// its destructor runs: a torn or freed snapshot fails the value checks, a
// reference count gone wrong leaves the count of living values off by the
// end. Under ThreadSanitizer the unguarded copy is reported as a data race
// on its first overlap.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/slot.h"

namespace orvel::base::testing {

// Empty when every snapshot a reader took was a whole, living value, no
// reader saw the values go back, and exactly the slot's last value is left
// alive at the end; else a description of the first fault found.
inline std::string run_slot_stress(int readers, std::int64_t stores) {
  static constexpr std::uint64_t kSealed = 0x5EA1ED5EA1ED5EA1;
  struct Value {
    Value(std::int64_t n, std::atomic<std::int64_t>& living) : a(n), b(n), living(living) { ++living; }
    ~Value() {
      seal = 0;
      a = -1;
      b = -2;
      --living;
    }
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    std::uint64_t seal = kSealed;
    std::int64_t a, b;
    std::atomic<std::int64_t>& living;
  };

  std::atomic<std::int64_t> living{0};
  std::string fault;
  {
    Slot<Value> slot(std::make_shared<const Value>(0, living));
    std::atomic<bool> stop{false};
    std::vector<std::string> faults(static_cast<std::size_t>(readers));
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r) {
      threads.emplace_back([&, r] {
        std::string& mine = faults[static_cast<std::size_t>(r)];
        std::int64_t last = 0;
        // Snapshots held across the writer's stores, so that values die
        // while readers still copy and drop their counts.
        std::vector<std::shared_ptr<const Value>> held(8);
        for (std::uint64_t i = 0; mine.empty() && !stop.load(std::memory_order_relaxed); ++i) {
          std::shared_ptr<const Value> p = slot.load();
          if (p == nullptr) {
            mine = "a snapshot was empty";
          } else if (p->seal != kSealed || p->a != p->b) {
            mine = "a snapshot was torn or freed: " + std::to_string(p->a) + "/" + std::to_string(p->b);
          } else if (p->a < last) {
            mine = "the values went back from " + std::to_string(last) + " to " + std::to_string(p->a);
          } else {
            last = p->a;
          }
          held[i % held.size()] = std::move(p);
        }
      });
    }
    for (std::int64_t n = 1; n <= stores; ++n) {
      if (n % 2 == 0) {
        slot.store(std::make_shared<const Value>(n, living));
      } else {
        auto old = slot.exchange(std::make_shared<const Value>(n, living));
        if (old == nullptr || old->a != n - 1) fault = "exchange did not hand back the value before it";
      }
    }
    stop = true;
    for (auto& t : threads) t.join();
    for (const auto& f : faults) {
      if (fault.empty()) fault = f;
    }
    if (fault.empty()) {
      const auto last = slot.load();
      if (last == nullptr || last->a != stores) fault = "the slot does not hold the last value stored";
    }
    // Every snapshot is dropped: the slot's own value alone is left.
    if (fault.empty() && living.load() != 1) {
      fault = std::to_string(living.load()) + " values alive with only the slot's own held";
    }
  }
  if (fault.empty() && living.load() != 0) fault = std::to_string(living.load()) + " values outlived the slot";
  return fault;
}

}  // namespace orvel::base::testing
