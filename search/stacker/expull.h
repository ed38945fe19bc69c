// An append-only byte list inside a memory arena, as a chain of blocks
// whose sizes double from 8 bytes up to 32 KiB. The list's whole state is
// this small header, which its owner keeps by value inside its own arena
// record; the blocks live in the arena.
//
//   block k  := 2^min(k, 15) bytes, then a u32 LE slot for the next block's
//               address, filled once that block exists
//
// The first block allocated is block 3. The list stores no length: its
// bytes are the full blocks 3 .. block_num - 1, then the first
// 2^min(block_num, 15) - remaining_cap bytes of the current block.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "search/stacker/memory_arena.h"

namespace sorvik {

struct ExpUnrolledLinkedList {
  std::uint32_t block_num = 2;
  Addr head = Addr::null();
  Addr tail = Addr::null();  // next write position
  std::uint16_t remaining_cap = 0;

  void append(MemoryArena& arena, std::span<const std::uint8_t> bytes) {
    // Most appends are a few bytes that fit the current block.
    if (!bytes.empty() && bytes.size() <= remaining_cap) {
      arena.write_bytes(tail, bytes);
      tail = tail.offset(static_cast<std::uint32_t>(bytes.size()));
      remaining_cap = static_cast<std::uint16_t>(remaining_cap - bytes.size());
      return;
    }
    append_across_blocks(arena, bytes);
  }
  // Appends the list's bytes to out; reading leaves the header unchanged.
  void read_to_end(const MemoryArena& arena, std::vector<std::uint8_t>& out) const;
  // Starts loading the list's first block, for a reader that will read it
  // soon.
  void prefetch(const MemoryArena& arena) const {
    if (!head.is_null()) __builtin_prefetch(arena.read_bytes(head, 1).data());
  }

 private:
  void append_across_blocks(MemoryArena& arena, std::span<const std::uint8_t> bytes);
  void allocate_block(MemoryArena& arena);
};

}  // namespace sorvik
