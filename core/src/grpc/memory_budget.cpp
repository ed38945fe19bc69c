#include "core/src/grpc/memory_budget.h"

#include <cassert>

namespace orvel::core::rpc {

bool MemoryBudget::try_charge(std::size_t bytes, std::size_t holder_bytes) {
  const std::size_t room =
      holder_bytes + bytes <= kSmallHolderBytes ? limit_ : limit_ - reserved_;
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (bytes > room || used > room - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

void MemoryBudget::charge(std::size_t bytes) { used_.fetch_add(bytes, std::memory_order_relaxed); }

void MemoryBudget::release(std::size_t bytes) {
  [[maybe_unused]] const std::size_t before = used_.fetch_sub(bytes, std::memory_order_relaxed);
  assert(before >= bytes);
}

}  // namespace orvel::core::rpc
