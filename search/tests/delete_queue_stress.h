// Producers push into one delete queue while consumers read it through
// cursors of their own, and short-lived cursors come and go meanwhile.
// Built into the unit tests and, alone, into a ThreadSanitizer binary; it
// needs nothing but the queue and the standard library.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "search/src/indexer/delete_queue.h"

namespace sorvik::testing {

// Empty when every consumer saw every operation exactly once, each producer's
// operations in the order they were pushed, and all consumers the same order;
// else a description of the first fault found.
inline std::string run_delete_queue_stress(std::uint64_t producers, std::uint64_t per_producer, std::size_t consumers) {
  constexpr std::uint64_t kStride = 1'000'000;  // opstamp = producer * kStride + sequence
  const std::uint64_t total = producers * per_producer;
  DeleteQueue queue;
  std::vector<DeleteCursor> cursors;
  for (std::size_t c = 0; c < consumers; ++c) cursors.push_back(queue.new_cursor());
  std::vector<std::vector<Opstamp>> seen(consumers);
  std::atomic<bool> done{false};

  std::vector<std::thread> threads;
  for (std::uint64_t p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (std::uint64_t i = 0; i < per_producer; ++i) queue.push({p * kStride + i, nullptr});
    });
  }
  for (std::size_t c = 0; c < consumers; ++c) {
    threads.emplace_back([&, c] {
      auto& cursor = cursors[c];
      while (seen[c].size() < total) {
        if (const DeleteOperation* op = cursor.get()) {
          seen[c].push_back(op->opstamp);
          cursor.advance();
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  // Cursors made and dropped while the others run: they publish blocks too
  // and let the blocks behind them go.
  std::thread churn([&] {
    while (!done.load()) {
      auto cursor = queue.new_cursor();
      for (int i = 0; i < 3 && cursor.get(); ++i) cursor.advance();
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  done.store(true);
  churn.join();

  for (std::size_t c = 0; c < consumers; ++c) {
    if (seen[c].size() != total) return "consumer " + std::to_string(c) + " saw " + std::to_string(seen[c].size());
    std::vector<std::uint64_t> next(producers, 0);
    for (Opstamp stamp : seen[c]) {
      const std::uint64_t p = stamp / kStride;
      if (p >= producers || stamp % kStride != next[p]) {
        return "consumer " + std::to_string(c) + " saw " + std::to_string(stamp) + " out of order or twice";
      }
      ++next[p];
    }
    if (seen[c] != seen[0]) return "consumers 0 and " + std::to_string(c) + " saw different orders";
  }
  auto late = queue.new_cursor();
  if (late.get() != nullptr) return "a cursor made after everything was read sees an operation";
  return {};
}

}  // namespace sorvik::testing
