// The paged byte store of the indexing side: many tiny records without a
// heap allocation each.
//
//   Addr := page id (bits 31..20) | byte offset in the page (bits 19..0)
//
// Pages are 1 MiB, zero-filled, and never freed, moved or reused before the
// arena goes, so an address stays valid for the arena's life. A new arena
// holds one page; at most 4096 pages (4 GiB) exist. An allocation never
// spans two pages: when the last page cannot hold it, its unused rest is
// abandoned and a new page starts.
//
// Running past the page limit or reaching outside the bytes handed out is a
// fatal check, made before anything is written.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/panic.h"

namespace sorvik {

inline constexpr std::size_t kArenaPageBits = 20;
inline constexpr std::size_t kArenaPageSize = std::size_t{1} << kArenaPageBits;
inline constexpr std::size_t kArenaMaxPages = 4096;

class Addr {
 public:
  constexpr Addr() = default;
  constexpr explicit Addr(std::uint32_t raw) : raw_(raw) {}
  static constexpr Addr null() { return Addr(0xFFFFFFFFu); }
  static constexpr Addr of(std::uint32_t page_id, std::uint32_t offset) {
    return Addr((page_id << kArenaPageBits) | offset);
  }

  constexpr bool is_null() const { return raw_ == 0xFFFFFFFFu; }
  constexpr std::uint32_t raw() const { return raw_; }
  constexpr std::uint32_t page_id() const { return raw_ >> kArenaPageBits; }
  constexpr std::uint32_t page_offset() const { return raw_ & (kArenaPageSize - 1); }
  // The address n bytes further in the same page.
  constexpr Addr offset(std::uint32_t n) const { return Addr(raw_ + n); }

  // "Addr(<decimal>)", the diagnostic form.
  std::string debug() const { return "Addr(" + std::to_string(raw_) + ")"; }

  friend constexpr bool operator==(Addr, Addr) = default;

 private:
  std::uint32_t raw_ = 0xFFFFFFFFu;
};

class MemoryArena {
 public:
  MemoryArena();
  MemoryArena(MemoryArena&&) noexcept = default;
  MemoryArena& operator=(MemoryArena&&) noexcept = default;

  // n contiguous bytes, zero until written. requires: n <= 1 MiB.
  Addr allocate(std::size_t n);

  // Plain access inside one region that allocate handed out.
  void write_bytes(Addr addr, std::span<const std::uint8_t> bytes) {
    std::memcpy(checked(addr, bytes.size()), bytes.data(), bytes.size());
  }
  std::span<const std::uint8_t> read_bytes(Addr addr, std::size_t len) const {
    return {checked(addr, len), len};
  }
  std::uint8_t* slice_mut(Addr addr, std::size_t len) { return checked(addr, len); }
  void write_u32(Addr addr, std::uint32_t v) { std::memcpy(checked(addr, 4), &v, 4); }
  std::uint32_t read_u32(Addr addr) const {
    std::uint32_t v;
    std::memcpy(&v, checked(addr, 4), 4);
    return v;
  }

  std::size_t num_pages() const { return pages_.size(); }
  std::size_t mem_usage() const { return pages_.size() * kArenaPageSize; }

 private:
  struct FreeDeleter {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  struct Page {
    std::unique_ptr<std::uint8_t[], FreeDeleter> data;
    std::uint32_t len = 0;
  };

  void add_page();
  std::uint8_t* checked(Addr addr, std::size_t len) const {
    const std::uint32_t page = addr.page_id();
    const std::uint32_t off = addr.page_offset();
    if (page >= pages_.size() || off > pages_[page].len || len > pages_[page].len - off) [[unlikely]] {
      out_of_bounds(addr);
    }
    return pages_[page].data.get() + off;
  }
  // Kept out of line so that the check above stays small enough to inline
  // into every access.
  [[noreturn, gnu::cold, gnu::noinline]] static void out_of_bounds(Addr addr);

  std::vector<Page> pages_;
};

}  // namespace sorvik
