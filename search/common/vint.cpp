/*
 * Writes and reads the engine's variable-length integers, in which the high bit marks the last
 * byte. Both readers take a pointer to a span and move it past the value only on success.
 */
#include "search/common/vint.h"

namespace sorvik {

// Emits seven bits per byte, lowest first. For example, 300 gives 0x2C, then 0x82 (0x02 with the
// stop bit), and the function returns 2.
std::size_t vint_serialize_into(std::uint64_t value, std::uint8_t (&buf)[kMaxVIntLen]) {
  std::size_t n = 0;
  while (true) {
    const auto group = static_cast<std::uint8_t>(value & 0x7F);
    value >>= 7;
    if (value == 0) {
      buf[n++] = group | 0x80;
      return n;
    }
    buf[n++] = group;
  }
}

void vint_encode_u64(std::uint64_t value, std::vector<std::uint8_t>& out) {
  std::uint8_t buf[kMaxVIntLen];
  const std::size_t n = vint_serialize_into(value, buf);
  out.insert(out.end(), buf, buf + n);
}

std::expected<std::uint64_t, IoError> vint_read_u64(std::span<const std::uint8_t>* data) {
  std::uint64_t value = 0;
  unsigned shift = 0;
  // Reading stops after ten bytes, so a value without a stop bit by then is refused rather than
  // shifted past 64 bits.
  for (std::size_t i = 0; i < data->size() && i < kMaxVIntLen; ++i) {
    const std::uint8_t b = (*data)[i];
    const std::uint64_t group = b & 0x7F;
    // The tenth byte may only carry the single top bit.
    if (shift == 63 && group > 1) break;
    value |= group << shift;
    if (b & 0x80) {
      *data = data->subspan(i + 1);
      return value;
    }
    shift += 7;
  }
  return std::unexpected(IoError(IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"));
}

std::expected<std::uint32_t, IoError> vint_read_u32(std::span<const std::uint8_t>* data) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < data->size() && i < 5; ++i) {
    const std::uint8_t b = (*data)[i];
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (b & 0x80) {
      // Five groups carry 35 bits, so a value whose stop bit comes within five bytes can still
      // exceed 32 bits.
      if (value > 0xFFFFFFFFu) break;
      *data = data->subspan(i + 1);
      return static_cast<std::uint32_t>(value);
    }
  }
  return std::unexpected(IoError(IoErrorKind::InvalidData, "Corrupted data. Invalid VInt 32"));
}

}  // namespace sorvik
