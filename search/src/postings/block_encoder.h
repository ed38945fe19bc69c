// The three ways postings and positions store a block of 128 numbers with
// the four-lane packing of bitpacker/block_packer.h:
//
//   plain          the values as they are
//   minus one      value - 1 (term frequencies, never 0); a short block is
//                  completed with zeros
//   strict gaps    strictly increasing document ids as d[i] - d[i-1] - 1,
//                  with d[-1] = base, where base 0 stands for -1 so that
//                  the first block of a term stores d[0] itself
//
// Decoding also knows plain gaps (d[i] = d[i-1] + stored[i], from base).
// All additions wrap modulo 2^32. The width of a block is the number of
// significant bits of the OR of its stored values; the caller keeps it.
//
// The variable-length tail of a postings list (fewer than 128 entries) is
// read by decode_vint (the values as they are) and decode_vint_sorted (the
// values are gaps added up from an offset); the places after the n read
// are set to a padding value.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "search/bitpacker/block_packer.h"
#include "search/common/io_error.h"

namespace sorvik {

struct PackedBlock {
  std::uint8_t width = 0;
  std::span<const std::uint8_t> bytes;  // 16 * width bytes, valid until the encoder's next call
};

class BlockEncoder {
 public:
  // requires: docs strictly increasing, docs[0] > base unless base is 0.
  PackedBlock compress_block_sorted(std::span<const std::uint32_t, kBlockLen> docs, std::uint32_t base);
  // requires: values.size() <= 128; with minus_one every value >= 1.
  PackedBlock compress_block(std::span<const std::uint32_t> values, bool minus_one);

 private:
  PackedBlock pack();

  alignas(16) std::array<std::uint32_t, kBlockLen> stored_{};
  alignas(16) std::array<std::uint8_t, packed_block_len(kMaxBlockWidth)> out_{};
};

enum class BlockKind : std::uint8_t { Plain, MinusOne, StrictGaps, Gaps };

using BlockBuffer = std::array<std::uint32_t, kBlockLen>;

// Decodes one block from the front of bytes straight into out and answers
// the number of bytes it took. A width above 32 or bytes shorter than the
// block are InvalidData: the width comes from the file.
std::expected<std::size_t, IoError> uncompress_block_into(std::uint8_t width, std::span<const std::uint8_t> bytes,
                                                          BlockKind kind, std::uint32_t base, BlockBuffer& out);
// Reads n <= 128 VInts from the front of bytes into out[0..n), as gaps
// added up from offset (sorted) or as they are, fills the other places
// with padding and answers the bytes read. A value cut short or wider than
// 32 bits is InvalidData; nothing past bytes is read.
std::expected<std::size_t, IoError> decode_vint_sorted_into(std::span<const std::uint8_t> bytes, std::uint32_t offset,
                                                            std::size_t n, std::uint32_t padding, BlockBuffer& out);
std::expected<std::size_t, IoError> decode_vint_into(std::span<const std::uint8_t> bytes, std::size_t n,
                                                     std::uint32_t padding, BlockBuffer& out);

// The same decoders over a buffer of their own.
class BlockDecoder {
 public:
  std::expected<std::size_t, IoError> uncompress_block(std::uint8_t width, std::span<const std::uint8_t> bytes,
                                                        BlockKind kind, std::uint32_t base);
  std::expected<std::size_t, IoError> decode_vint_sorted(std::span<const std::uint8_t> bytes, std::uint32_t offset,
                                                         std::size_t n, std::uint32_t padding);
  std::expected<std::size_t, IoError> decode_vint(std::span<const std::uint8_t> bytes, std::size_t n,
                                                  std::uint32_t padding);

  const BlockBuffer& output() const { return output_; }
  // The number of valid places of the last decode (128 for a packed block).
  std::size_t output_len() const { return output_len_; }

 private:
  alignas(16) BlockBuffer output_{};
  std::size_t output_len_ = 0;
};

}  // namespace sorvik
