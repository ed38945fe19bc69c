#include "base/memory_trim.h"

#include <cstdint>
#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orvel::base {

void keep_large_blocks_apart() {
#if defined(__GLIBC__)
  // Setting the bound at all fixes it: the allocator moves it no more.
  // Below 1 MiB a rebuild costs more page faults for little: the blocks
  // that pin the heaps are the indexing pages and larger.
  (void)::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
}

void give_back_free_memory() {
#if defined(__GLIBC__)
  // 0: keep no padding at the top of the main heap; every arena's free
  // pages in the middle of its heap go back too.
  (void)::malloc_trim(0);
#endif
}

bool WorkSinceGiveBack::add(std::uint64_t amount) {
  std::uint64_t counted = counted_.load();
  for (;;) {
    // Saturating: a count that cannot grow further has passed any threshold.
    const std::uint64_t next = amount > UINT64_MAX - counted ? UINT64_MAX : counted + amount;
    const bool reached = next >= threshold_;
    // Whoever moves the count past the threshold takes it back to zero, in
    // the same step: no work counted by another thread meanwhile is lost.
    if (counted_.compare_exchange_weak(counted, reached ? 0 : next)) return reached;
  }
}

}  // namespace orvel::base
