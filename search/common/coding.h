// Fixed-width integers and the order-preserving 64-bit images, as every
// codec of the engine writes and reads them.
//
//   u32 LE / u64 LE   least significant byte first: every integer of the
//                     index files
//   u32 BE / u64 BE   most significant byte first: the value bytes of terms,
//                     so that byte order is value order
//
//   i64 image  the two's-complement bits with the sign bit flipped
//   f64 image  the IEEE 754 bits, all flipped when negative, else with the
//              sign bit set
//
// Both images compare as unsigned numbers in the order of the values they
// stand for. The variable-length integers live beside this file (vint.h).
//
// The readers take a pointer: the caller has checked that the bytes are
// there.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace sorvik {

static_assert(std::endian::native == std::endian::little, "the engine's codecs assume a little-endian host");

inline std::uint32_t read_u32_le(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline std::uint64_t read_u64_le(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline std::uint32_t read_u32_be(const std::uint8_t* p) { return std::byteswap(read_u32_le(p)); }
inline std::uint64_t read_u64_be(const std::uint8_t* p) { return std::byteswap(read_u64_le(p)); }

inline void put_u32_le(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }
inline void put_u64_le(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, sizeof v); }
inline void put_u32_be(std::uint8_t* p, std::uint32_t v) { put_u32_le(p, std::byteswap(v)); }
inline void put_u64_be(std::uint8_t* p, std::uint64_t v) { put_u64_le(p, std::byteswap(v)); }

namespace coding_detail {
template <class T, void (*Put)(std::uint8_t*, T)>
inline void append(std::vector<std::uint8_t>& out, T v) {
  std::uint8_t b[sizeof(T)];
  Put(b, v);
  out.insert(out.end(), b, b + sizeof(T));
}
}  // namespace coding_detail

inline void append_u32_le(std::vector<std::uint8_t>& out, std::uint32_t v) {
  coding_detail::append<std::uint32_t, put_u32_le>(out, v);
}
inline void append_u64_le(std::vector<std::uint8_t>& out, std::uint64_t v) {
  coding_detail::append<std::uint64_t, put_u64_le>(out, v);
}
inline void append_u32_be(std::vector<std::uint8_t>& out, std::uint32_t v) {
  coding_detail::append<std::uint32_t, put_u32_be>(out, v);
}
inline void append_u64_be(std::vector<std::uint8_t>& out, std::uint64_t v) {
  coding_detail::append<std::uint64_t, put_u64_be>(out, v);
}

inline constexpr std::uint64_t kU64SignBit = 0x8000000000000000ULL;

constexpr std::uint64_t i64_to_u64(std::int64_t v) { return static_cast<std::uint64_t>(v) ^ kU64SignBit; }
constexpr std::int64_t u64_to_i64(std::uint64_t v) { return static_cast<std::int64_t>(v ^ kU64SignBit); }

constexpr std::uint64_t f64_to_u64(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  return (bits & kU64SignBit) ? ~bits : bits ^ kU64SignBit;
}

constexpr double u64_to_f64(std::uint64_t v) {
  return std::bit_cast<double>((v & kU64SignBit) ? v & ~kU64SignBit : ~v);
}

}  // namespace sorvik
