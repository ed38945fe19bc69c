// Giving memory back to the system after a peak of work.
//
// The allocator keeps what a large piece of work frees (a full rebuild of
// the index, a burst of large requests) for the process's later
// allocations, spread over the free lists of its many arenas; little of it
// is at the top of a heap, where it would go back by itself. The process
// then stays at the resident size of its largest piece of work for as long
// as it runs. Two things keep it down:
//   - large blocks in mappings of their own (keep_large_blocks_apart, once
//     at start): freeing one unmaps it at once;
//   - give_back_free_memory() after large work: every whole free page of
//     every arena goes back; the addresses stay the process's, and a later
//     allocation there faults fresh zeroed pages in.
#pragma once

#include <atomic>
#include <cstdint>

namespace orvel::base {

// Serves every block of 1 MiB or more from a mapping of its own, for the
// life of the process. Left to itself the allocator raises that bound each
// time such a block is freed (up to 32 MiB), so the 1 MiB pages an indexing
// worker fills and a merge's large buffers come from the heaps instead,
// where the small blocks allocated between them outlive them and pin their
// pages: the resident size then grows with every rebuild, and trimming
// cannot take it back. Smaller blocks stay in the heaps, where reusing them
// costs no page faults. Call it once, before other threads start.
void keep_large_blocks_apart();

// Blocks for as long as the walk over the heap takes (milliseconds for a
// few hundred megabytes, during which an allocation in the arena being
// walked waits): call it off the event loops, after large work, not after
// every request.
void give_back_free_memory();

// Work done since memory was last given back, in whatever unit its owner
// counts (documents written, say), so that a run of pieces of work, each
// small, still leads to a give-back, and a burst of large ones to one per
// `threshold` units rather than one each.
class WorkSinceGiveBack {
 public:
  explicit WorkSinceGiveBack(std::uint64_t threshold) : threshold_(threshold) {}

  // Counts `amount`. True, for one caller only, when the work counted since
  // the last reset has reached the threshold: that caller asks for the
  // give-back, and the count starts again from zero. Any thread.
  bool add(std::uint64_t amount);
  // A give-back starts: everything counted so far is covered by it.
  void reset() { counted_.store(0); }

 private:
  const std::uint64_t threshold_;
  std::atomic<std::uint64_t> counted_{0};
};

}  // namespace orvel::base
