#include "search/stacker/memory_arena.h"

namespace sorvik {

MemoryArena::MemoryArena() { add_page(); }

void MemoryArena::out_of_bounds(Addr addr) {
  orvel::base::panic("memory arena access outside its allocations at " + addr.debug());
}

void MemoryArena::add_page() {
  // Checked before anything changes: the page id must fit the 12 bits of
  // an address.
  if (pages_.size() >= kArenaMaxPages) orvel::base::panic("assertion failed: page_id < 4096");
  // calloc hands back fresh pages that the system zeroes lazily.
  auto* data = static_cast<std::uint8_t*>(std::calloc(kArenaPageSize, 1));
  if (data == nullptr) orvel::base::panic("memory allocation of 1048576 bytes failed");
  pages_.push_back(Page{std::unique_ptr<std::uint8_t[], FreeDeleter>(data), 0});
}

Addr MemoryArena::allocate(std::size_t n) {
  if (n > kArenaPageSize) orvel::base::panic("assertion failed: len <= PAGE_SIZE");
  Page* last = &pages_.back();
  if (last->len + n > kArenaPageSize) {
    add_page();
    last = &pages_.back();
  }
  const Addr addr = Addr::of(static_cast<std::uint32_t>(pages_.size() - 1), last->len);
  last->len += static_cast<std::uint32_t>(n);
  return addr;
}

}  // namespace sorvik
