// Giving memory back to the system after a peak of work.
//
// The allocator keeps what a large piece of work frees (a full rebuild of
// the index, a burst of large requests) for the process's later
// allocations, spread over the free lists of its many arenas; little of it
// is at the top of a heap, where it would go back by itself. The process
// then stays at the resident size of its largest piece of work for as long
// as it runs. give_back_free_memory() returns every whole free page of
// every arena to the system; the addresses stay the process's, and a later
// allocation there faults fresh zeroed pages in.
#pragma once

namespace orvel::base {

// Blocks for as long as the walk over the heap takes (milliseconds for a
// few hundred megabytes, during which an allocation in the arena being
// walked waits): call it off the event loops, after large work, not after
// every request.
void give_back_free_memory();

}  // namespace orvel::base
