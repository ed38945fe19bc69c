/*
 * Encodes blocks of 128 numbers into bitpacked form and decodes them, along with the VInt tails of
 * postings lists. BlockEncoder reuses its own stored_ and out_ arrays, so each PackedBlock it
 * returns points into out_. The decoders check the width and length read from the file before
 * unpacking, and BlockDecoder records how many places its last decode made valid.
 */
#include "search/src/postings/block_encoder.h"

#include <algorithm>
#include <string>

#include "base/panic.h"

namespace sorvik {

PackedBlock BlockEncoder::compress_block_sorted(std::span<const std::uint32_t, kBlockLen> docs, std::uint32_t base) {
  // Base 0 stands for -1: the wrapping subtraction below then stores d[0].
  std::uint32_t previous = base == 0 ? 0xFFFFFFFFu : base;
  for (std::size_t i = 0; i < kBlockLen; ++i) {
    // Example: base 0 and docs 0, 3, 4 store 0 (the subtraction wraps), then 2, then 0. With base
    // 5 and first doc 6, the first stored value is 0.
    stored_[i] = docs[i] - previous - 1;
    previous = docs[i];
  }
  return pack();
}

PackedBlock BlockEncoder::compress_block(std::span<const std::uint32_t> values, bool minus_one) {
  ORVEL_CHECK(values.size() <= kBlockLen);
  const std::uint32_t delta = minus_one ? 1 : 0;
  std::size_t i = 0;
  // Example: [1, 3] with minus_one stores [0, 2, 0, ...], which packs at width 2.
  for (; i < values.size(); ++i) stored_[i] = values[i] - delta;
  // Zero padding keeps the width set by the real values alone.
  std::fill(stored_.begin() + static_cast<std::ptrdiff_t>(i), stored_.end(), 0u);
  return pack();
}

PackedBlock BlockEncoder::pack() {
  // Only the first packed_block_len(width) bytes of out_ are handed back.
  const std::uint32_t width = block_width(stored_);
  pack_block(width, stored_.data(), out_.data());
  return {static_cast<std::uint8_t>(width), std::span<const std::uint8_t>(out_.data(), packed_block_len(width))};
}

namespace {

IoError cut_vint() { return IoError(IoErrorKind::InvalidData, "Corrupted data. Invalid VInt 32"); }

// One VInt of at most five bytes and 32 bits; *at moves past it.
inline bool read_vint32(const std::uint8_t*& at, const std::uint8_t* end, std::uint32_t& value) {
  std::uint64_t v = 0;
  // At most five bytes (shifts 0 to 28). A byte with its high bit set ends the value. Example:
  // 0x05 0x81 gives 5 | 1 << 7 = 133. Running out of data or bytes without a stop bit answers
  // false.
  for (unsigned shift = 0; at < end && shift < 35; shift += 7) {
    const std::uint8_t b = *at++;
    v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if (b & 0x80) {
      // A fifth byte can carry bits up to 2^35, so values above 32 bits are refused.
      if (v > 0xFFFFFFFFu) return false;
      value = static_cast<std::uint32_t>(v);
      return true;
    }
  }
  return false;
}

}  // namespace

std::expected<std::size_t, IoError> uncompress_block_into(std::uint8_t width, std::span<const std::uint8_t> bytes,
                                                          BlockKind kind, std::uint32_t base, BlockBuffer& out) {
  // The width is checked before packed_block_len uses it and before any byte is unpacked.
  if (width > kMaxBlockWidth) {
    return std::unexpected(IoError(IoErrorKind::InvalidData, "block width " + std::to_string(width) + " above 32"));
  }
  const std::size_t len = packed_block_len(width);
  if (bytes.size() < len) {
    return std::unexpected(IoError(IoErrorKind::InvalidData, "packed block runs past the end of its data"));
  }
  switch (kind) {
    case BlockKind::Plain:
      unpack_block(width, bytes.data(), out.data());
      break;
    case BlockKind::MinusOne:
      unpack_block_plus(width, bytes.data(), out.data(), 1);
      break;
    case BlockKind::StrictGaps:
      // Base 0 stands for -1, so that the first document is stored as is.
      unpack_block_running_sums(width, bytes.data(), out.data(), base == 0 ? 0xFFFFFFFFu : base, 1);
      break;
    case BlockKind::Gaps:
      // Plain gaps add each stored value to the running sum starting from base, with no extra 1.
      unpack_block_running_sums(width, bytes.data(), out.data(), base, 0);
      break;
  }
  return len;
}

std::expected<std::size_t, IoError> decode_vint_sorted_into(std::span<const std::uint8_t> bytes, std::uint32_t offset,
                                                            std::size_t n, std::uint32_t padding, BlockBuffer& out) {
  ORVEL_CHECK(n <= kBlockLen);
  // Filling first leaves the padding in every place past n.
  out.fill(padding);
  const std::uint8_t* at = bytes.data();
  const std::uint8_t* end = at + bytes.size();
  std::uint32_t running = offset;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t gap;
    if (!read_vint32(at, end, gap)) return std::unexpected(cut_vint());
    // The sums wrap modulo 2^32. Example: offset 10 and gaps 1, 2 give 11, 13.
    out[i] = running += gap;
  }
  return static_cast<std::size_t>(at - bytes.data());
}

std::expected<std::size_t, IoError> decode_vint_into(std::span<const std::uint8_t> bytes, std::size_t n,
                                                     std::uint32_t padding, BlockBuffer& out) {
  ORVEL_CHECK(n <= kBlockLen);
  out.fill(padding);
  const std::uint8_t* at = bytes.data();
  const std::uint8_t* end = at + bytes.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (!read_vint32(at, end, out[i])) return std::unexpected(cut_vint());
  }
  return static_cast<std::size_t>(at - bytes.data());
}

std::expected<std::size_t, IoError> BlockDecoder::uncompress_block(std::uint8_t width,
                                                                    std::span<const std::uint8_t> bytes,
                                                                    BlockKind kind, std::uint32_t base) {
  auto r = uncompress_block_into(width, bytes, kind, base, output_);
  // After any failure output_len is 0, whatever the buffer was left holding.
  output_len_ = r ? kBlockLen : 0;
  return r;
}

std::expected<std::size_t, IoError> BlockDecoder::decode_vint_sorted(std::span<const std::uint8_t> bytes,
                                                                     std::uint32_t offset, std::size_t n,
                                                                     std::uint32_t padding) {
  auto r = decode_vint_sorted_into(bytes, offset, n, padding, output_);
  output_len_ = r ? n : 0;
  return r;
}

std::expected<std::size_t, IoError> BlockDecoder::decode_vint(std::span<const std::uint8_t> bytes, std::size_t n,
                                                              std::uint32_t padding) {
  auto r = decode_vint_into(bytes, n, padding, output_);
  output_len_ = r ? n : 0;
  return r;
}

}  // namespace sorvik
