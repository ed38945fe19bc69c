// One memory budget for everything the RPC server holds on behalf of its
// clients, across all connections: decoded request headers, request
// messages being received, answers not yet taken by their client.
//
// A client decides how much of this it makes us hold (a few bytes of HPACK
// can stand for kilobytes of decoded headers; a frame header can announce
// 4 MiB; a client that never reads keeps its answers queued), so each holder
// asks before taking, and what does not fit is refused: the stream, or the
// call with RESOURCE_EXHAUSTED. The last eighth of the budget is kept for
// holders that hold little themselves, so that a few greedy connections
// cannot lock a new client out.
//
// The allocator keeps what the holders free for the process's later use, so
// a burst of large requests would leave the service at its peak for good.
// The budget notes when what it holds has fallen to almost nothing (a
// thirty-second of its limit) after a peak of at least a quarter of it; the
// server then has that memory given back (see
// ServerOptions::give_back_memory).
#pragma once

#include <atomic>
#include <cstddef>

namespace orvel::core::rpc {

class MemoryBudget {
 public:
  // A holder at or below this many bytes (after the charge) may use the
  // reserved part of the budget.
  static constexpr std::size_t kSmallHolderBytes = 4u << 20;

  explicit MemoryBudget(std::size_t limit) : limit_(limit), reserved_(limit / 8) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Charges `bytes` when they fit; `holder_bytes` is what the asking holder
  // (a connection) already holds. False, and nothing charged, otherwise.
  bool try_charge(std::size_t bytes, std::size_t holder_bytes);
  // Charges bytes that are held already and cannot be refused (an answer
  // the handler has produced); later requests then see less room.
  void charge(std::size_t bytes);
  // requires: `bytes` were charged and are not released yet.
  void release(std::size_t bytes);

  // Whether `bytes` could be charged with nothing else held.
  bool could_hold(std::size_t bytes) const {
    return bytes <= (bytes <= kSmallHolderBytes ? limit_ : limit_ - reserved_);
  }

  std::size_t used() const { return used_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }

  // True once after each fall from a large peak (see above), then false
  // until the use has risen to such a peak and fallen again.
  bool take_fallen() { return fallen_.exchange(false, std::memory_order_relaxed); }

 private:
  void note_peak(std::size_t used);

  const std::size_t limit_;
  const std::size_t reserved_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> peak_{0};  // since the last fall
  std::atomic<bool> fallen_{false};
};

// What one holder has charged to a budget; gives it all back when it goes.
// Used from one thread (a connection's executor).
class BudgetAccount {
 public:
  explicit BudgetAccount(MemoryBudget& budget) : budget_(budget) {}
  BudgetAccount(const BudgetAccount&) = delete;
  BudgetAccount& operator=(const BudgetAccount&) = delete;
  ~BudgetAccount() { budget_.release(held_); }

  bool try_charge(std::size_t bytes) {
    if (!budget_.try_charge(bytes, held_)) return false;
    held_ += bytes;
    return true;
  }
  void charge(std::size_t bytes) {
    budget_.charge(bytes);
    held_ += bytes;
  }
  // requires: bytes <= held().
  void release(std::size_t bytes) {
    budget_.release(bytes);
    held_ -= bytes;
  }
  std::size_t held() const { return held_; }
  bool could_hold(std::size_t bytes) const { return budget_.could_hold(bytes); }

 private:
  MemoryBudget& budget_;
  std::size_t held_ = 0;
};

}  // namespace orvel::core::rpc
