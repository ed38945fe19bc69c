/*
 * Implements the shared byte budget with lock-free atomics. Charges raise the use and the recorded
 * peak, and releases lower the use and flag a fall from a large peak.
 */
#include "core/src/grpc/memory_budget.h"

#include <cassert>

namespace orvel::core::rpc {

bool MemoryBudget::try_charge(std::size_t bytes, std::size_t holder_bytes) {
  // Example with a 64 MiB limit: a holder at 3 MiB asking for 2 MiB would end at 5 MiB, which is
  // over the small-holder size, so it may use only 56 MiB.
  const std::size_t room =
      holder_bytes + bytes <= kSmallHolderBytes ? limit_ : limit_ - reserved_;
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    // The test is written as room - bytes so that no sum can overflow. A failed exchange reloads
    // used and checks again.
    if (bytes > room || used > room - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  note_peak(used + bytes);
  return true;
}

void MemoryBudget::charge(std::size_t bytes) {
  note_peak(used_.fetch_add(bytes, std::memory_order_relaxed) + bytes);
}

void MemoryBudget::note_peak(std::size_t used) {
  std::size_t peak = peak_.load(std::memory_order_relaxed);
  while (used > peak && !peak_.compare_exchange_weak(peak, used, std::memory_order_relaxed)) {
  }
}

void MemoryBudget::release(std::size_t bytes) {
  const std::size_t before = used_.fetch_sub(bytes, std::memory_order_relaxed);
  assert(before >= bytes);
  const std::size_t after = before - bytes;
  std::size_t peak = peak_.load(std::memory_order_relaxed);
  // One releaser wins the fall; the peak starts again from here.
  if (peak >= limit_ / 4 && after <= limit_ / 32 &&
      peak_.compare_exchange_strong(peak, after, std::memory_order_relaxed)) {
    fallen_.store(true, std::memory_order_relaxed);
  }
}

}  // namespace orvel::core::rpc
