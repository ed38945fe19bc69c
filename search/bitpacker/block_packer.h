// Packing of blocks of 128 unsigned 32-bit integers at one bit width b
// (0 to 32). These bytes are part of the postings and positions files, so
// every form below writes and reads exactly this layout:
//
//   block := (word_w of lane 0, lane 1, lane 2, lane 3){w = 0 .. b-1}
//                                        each word u32 LE; 16 * b bytes
//
// Value x[i] belongs to lane i mod 4 at lane position k = i / 4. Each lane
// is a bit stream, least significant bit first: value k of the lane holds
// stream bits k*b .. k*b + b - 1, and stream bit s is bit s mod 32 of the
// lane's word s / 32. Width 0 stores nothing and decodes to zeros.
//
// The layout is the one four 32-bit lanes of a 128-bit register give, so
// the SSE2 form moves whole registers; the scalar form walks the lanes one
// at a time. Both write identical bytes. pack_block / unpack_block use the
// form picked once, on first use, from what the processor offers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace sorvik {

inline constexpr std::size_t kBlockLen = 128;
inline constexpr std::uint32_t kMaxBlockWidth = 32;

// Bytes of a block at width b.
constexpr std::size_t packed_block_len(std::uint32_t width) { return 16 * static_cast<std::size_t>(width); }

// The number of significant bits of the OR of the values (0 when all are 0).
std::uint32_t block_width(std::span<const std::uint32_t, kBlockLen> values);

// requires: width <= 32, every value < 2^width, out holds packed_block_len(width) bytes.
void pack_block(std::uint32_t width, const std::uint32_t* values, std::uint8_t* out);
// requires: width <= 32, in holds packed_block_len(width) bytes.
void unpack_block(std::uint32_t width, const std::uint8_t* in, std::uint32_t* values);

// Unpacks and adds up in the same pass, as a block of gaps decodes:
// values[i] = values[i-1] + stored[i] + extra with values[-1] = base, all
// additions wrapping. requires: as unpack_block.
void unpack_block_running_sums(std::uint32_t width, const std::uint8_t* in, std::uint32_t* values, std::uint32_t base,
                               std::uint32_t extra);

// Unpacks and adds extra to every value (wrapping), in the same pass.
void unpack_block_plus(std::uint32_t width, const std::uint8_t* in, std::uint32_t* values, std::uint32_t extra);

// The two forms, for tests and benchmarks that compare them.
void pack_block_scalar(std::uint32_t width, const std::uint32_t* values, std::uint8_t* out);
void unpack_block_scalar(std::uint32_t width, const std::uint8_t* in, std::uint32_t* values);
void pack_block_sse2(std::uint32_t width, const std::uint32_t* values, std::uint8_t* out);
void unpack_block_sse2(std::uint32_t width, const std::uint8_t* in, std::uint32_t* values);
// True when this build and processor have the SSE2 form; otherwise the
// sse2 functions above are the scalar ones.
bool block_packer_has_sse2();
// "sse2" or "scalar": the form pack_block / unpack_block use.
std::string_view block_packer_form();

}  // namespace sorvik
