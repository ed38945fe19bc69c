/*
 * Grows and reads the arena byte list. Appends that overrun the current block fill its rest and
 * chain a new, larger block. Reads walk the chain from head through the link stored after each
 * block. Writer and reader share only the header's block_num, head, tail and remaining_cap, which
 * together fix where every block ends.
 */
#include "search/stacker/expull.h"

#include <algorithm>
#include <string>

#include "base/panic.h"

namespace sorvik {
namespace {

// Block 3 holds 8 bytes, block 4 holds 16, and every block from 15 on holds 32,768.
constexpr std::uint32_t block_size(std::uint32_t block_num) { return std::uint32_t{1} << std::min<std::uint32_t>(block_num, 15); }

}  // namespace

void ExpUnrolledLinkedList::allocate_block(MemoryArena& arena) {
  if (block_num == 0xFFFFFFFFu) orvel::base::panic("ExpUnrolledLinkedList block count overflow - exceeded 4 billion blocks");
  ++block_num;
  const std::uint32_t size = block_size(block_num);
  const Addr block = arena.allocate(size + 4);
  if (head.is_null()) {
    head = block;
  } else {
    // remaining_cap is 0 here, so tail sits on the previous block's link slot.
    arena.write_u32(tail, block.raw());
  }
  tail = block;
  remaining_cap = static_cast<std::uint16_t>(size);
}

void ExpUnrolledLinkedList::append_across_blocks(MemoryArena& arena, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (remaining_cap == 0) allocate_block(arena);
    // A piece larger than the rest of the block is split; a 70,000-byte piece spans several 32 KiB
    // blocks.
    const std::size_t k = std::min<std::size_t>(bytes.size(), remaining_cap);
    arena.write_bytes(tail, bytes.first(k));
    tail = tail.offset(static_cast<std::uint32_t>(k));
    remaining_cap = static_cast<std::uint16_t>(remaining_cap - k);
    bytes = bytes.subspan(k);
  }
}

void ExpUnrolledLinkedList::read_to_end(const MemoryArena& arena, std::vector<std::uint8_t>& out) const {
  if (head.is_null()) return;
  const std::uint32_t last_size = block_size(block_num);
  if (remaining_cap > last_size) {
    orvel::base::panic("ExpUnrolledLinkedList metadata corruption detected: remaining_cap (" +
                       std::to_string(remaining_cap) + ") > block_size (" + std::to_string(last_size) +
                       "). This indicates a serious bug, please report! (block_num=" + std::to_string(block_num) +
                       ", head=" + head.debug() + ", tail=" + tail.debug() + ")");
  }
  Addr addr = head;
  // Each block before the current one is full, so its whole size is copied, and the u32 right
  // after it gives the next block.
  for (std::uint32_t k = 3; k < block_num; ++k) {
    const std::uint32_t size = block_size(k);
    const auto bytes = arena.read_bytes(addr, size);
    out.insert(out.end(), bytes.begin(), bytes.end());
    addr = Addr(arena.read_u32(addr.offset(size)));
  }
  // Only the written part of the current block is copied: one byte in block 3 leaves remaining_cap
  // 7, so 8 - 7 = 1 byte.
  const auto bytes = arena.read_bytes(addr, last_size - remaining_cap);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace sorvik
