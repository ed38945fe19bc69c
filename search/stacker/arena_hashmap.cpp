/*
 * Implements the key hash shared by the arena tables and the table's construction and growth.
 * Lookups and inserts are inline templates that probe the slots built here, starting from (hash +
 * 1) & mask. Growth reads only each slot's stored hash, never the records.
 */
#include "search/stacker/arena_hashmap.h"

#include <bit>

#include "base/panic.h"
#include "search/common/coding.h"

namespace sorvik {

std::uint32_t arena_key_hash(std::span<const std::uint8_t> key) {
  constexpr std::uint32_t kSeed = 0xC13F64AFu;
  constexpr std::uint32_t m = 0x5BD1E995u;
  const auto len = static_cast<std::uint32_t>(key.size());
  std::uint32_t h = kSeed ^ len;
  const std::uint8_t* p = key.data();
  std::size_t n = key.size();
  while (n >= 4) {
    std::uint32_t k = read_u32_le(p);
    k *= m;
    k ^= k >> 24;
    k *= m;
    h *= m;
    h ^= k;
    p += 4;
    n -= 4;
  }
  // The one to three leftover bytes are folded in, highest first, then multiplied once; a length
  // that is a multiple of 4 skips straight to the final mix.
  switch (n) {
    case 3:
      h ^= std::uint32_t{p[2]} << 16;
      [[fallthrough]];
    case 2:
      h ^= std::uint32_t{p[1]} << 8;
      [[fallthrough]];
    case 1:
      h ^= p[0];
      h *= m;
      break;
    default:
      break;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

SharedArenaHashMap::SharedArenaHashMap(std::size_t n) {
  if (n == 0) orvel::base::panic("assertion failed: n > 0");
  // bit_floor rounds down, so with_capacity(1000) gives 512 slots and mask 511.
  const std::size_t slots = std::bit_floor(n);
  table_.assign(slots, Slot{});
  mask_ = static_cast<std::uint32_t>(slots - 1);
}

void SharedArenaHashMap::resize() {
  const std::size_t slots = std::max<std::size_t>(8, table_.size() * 2);
  std::vector<Slot> next(slots);
  const auto mask = static_cast<std::uint32_t>(slots - 1);
  for (const Slot& slot : table_) {
    if (slot.addr.is_null()) continue;
    // The new table has more slots than the old one had entries, so every probe finds an empty
    // slot.
    for (std::uint32_t probe = slot.hash + 1;; ++probe) {
      Slot& target = next[probe & mask];
      if (target.addr.is_null()) {
        target = slot;
        break;
      }
    }
  }
  table_ = std::move(next);
  mask_ = mask;
}

}  // namespace sorvik
