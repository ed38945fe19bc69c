// The engine's variable-length unsigned integer.
//
//   vint := group* last
//   group := 0xxxxxxx        seven bits, lowest group first
//   last  := 1xxxxxxx        the high bit marks the final byte
//
// Values below 2^7 take one byte, below 2^14 two, ...; a value with bit 63
// set takes ten bytes, the tenth being 0x81. (This is the reverse of LEB128,
// which the sorted-string tables use and which lives with them.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "search/common/io_error.h"

namespace sorvik {

inline constexpr std::size_t kMaxVIntLen = 10;

// Fills buf and returns the number of bytes used.
std::size_t vint_serialize_into(std::uint64_t value, std::uint8_t (&buf)[kMaxVIntLen]);
// Appends the encoding to out.
void vint_encode_u64(std::uint64_t value, std::vector<std::uint8_t>& out);

// Reads one value from the front of *data and advances it past the value.
// A buffer that ends inside the value, or a value longer than ten bytes or
// above 64 bits, is InvalidData "Reach end of buffer while reading VInt".
std::expected<std::uint64_t, IoError> vint_read_u64(std::span<const std::uint8_t>* data);

// The same for values the writer only stores as 32 bits: the final byte
// must come within the first five bytes and the input, and the value must
// fit 32 bits; anything else is InvalidData "Corrupted data. Invalid VInt 32".
std::expected<std::uint32_t, IoError> vint_read_u32(std::span<const std::uint8_t>* data);

}  // namespace sorvik
