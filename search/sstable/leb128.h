// The sorted-string tables' variable-length integer, LEB128:
//
//   leb128 := more* last      more := 1xxxxxxx   last := 0xxxxxxx
//
// seven bits a byte, lowest group first, the high bit set on every byte but
// the last; a u64 takes 1 to 10 bytes. (The engine's own integer, vint.h,
// marks the last byte instead.)
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sorvik {

void write_vint_sstable(std::uint64_t value, std::vector<std::uint8_t>& out);

// Reads one value off the front of *data and advances it; nothing when the
// bytes end inside the value or it runs past ten bytes or 64 bits.
std::optional<std::uint64_t> read_vint_sstable(std::span<const std::uint8_t>* data);

}  // namespace sorvik
