/*
 * Writes and reads LEB128 integers; a failed read leaves its input span where it was.
 */
#include "search/sstable/leb128.h"

namespace sorvik {

void write_vint_sstable(std::uint64_t value, std::vector<std::uint8_t>& out) {
  while (value >= 0x80) {
    // The cast keeps the low seven bits plus the continuation bit: 300 writes 0xAC, then 0x02.
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

std::optional<std::uint64_t> read_vint_sstable(std::span<const std::uint8_t>* data) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < data->size() && i < 10; ++i) {
    const std::uint8_t b = (*data)[i];
    const std::uint64_t group = b & 0x7F;
    const unsigned shift = 7 * static_cast<unsigned>(i);
    // The tenth byte may only carry the single top bit.
    if (i == 9 && group > 1) return std::nullopt;
    value |= group << shift;
    if (!(b & 0x80)) {
      *data = data->subspan(i + 1);
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace sorvik
