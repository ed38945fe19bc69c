#include "search/src/postings/block_encoder.h"

#include <algorithm>
#include <string>

#include "base/panic.h"

namespace sorvik {

PackedBlock BlockEncoder::compress_block_sorted(std::span<const std::uint32_t, kBlockLen> docs, std::uint32_t base) {
  // Base 0 stands for -1: the wrapping subtraction below then stores d[0].
  std::uint32_t previous = base == 0 ? 0xFFFFFFFFu : base;
  for (std::size_t i = 0; i < kBlockLen; ++i) {
    stored_[i] = docs[i] - previous - 1;
    previous = docs[i];
  }
  return pack();
}

PackedBlock BlockEncoder::compress_block(std::span<const std::uint32_t> values, bool minus_one) {
  ORVEL_CHECK(values.size() <= kBlockLen);
  const std::uint32_t delta = minus_one ? 1 : 0;
  std::size_t i = 0;
  for (; i < values.size(); ++i) stored_[i] = values[i] - delta;
  std::fill(stored_.begin() + static_cast<std::ptrdiff_t>(i), stored_.end(), 0u);
  return pack();
}

PackedBlock BlockEncoder::pack() {
  const std::uint32_t width = block_width(stored_);
  pack_block(width, stored_.data(), out_.data());
  return {static_cast<std::uint8_t>(width), std::span<const std::uint8_t>(out_.data(), packed_block_len(width))};
}

std::expected<std::size_t, IoError> BlockDecoder::uncompress_block(std::uint8_t width,
                                                                    std::span<const std::uint8_t> bytes,
                                                                    BlockKind kind, std::uint32_t base) {
  if (width > kMaxBlockWidth) {
    return std::unexpected(IoError(IoErrorKind::InvalidData, "block width " + std::to_string(width) + " above 32"));
  }
  const std::size_t len = packed_block_len(width);
  if (bytes.size() < len) {
    return std::unexpected(IoError(IoErrorKind::InvalidData, "packed block runs past the end of its data"));
  }
  unpack_block(width, bytes.data(), output_.data());
  switch (kind) {
    case BlockKind::Plain:
      break;
    case BlockKind::MinusOne:
      for (auto& v : output_) v += 1;
      break;
    case BlockKind::StrictGaps: {
      std::uint32_t previous = base == 0 ? 0xFFFFFFFFu : base;
      for (auto& v : output_) previous = v = previous + v + 1;
      break;
    }
    case BlockKind::Gaps: {
      std::uint32_t previous = base;
      for (auto& v : output_) previous = v = previous + v;
      break;
    }
  }
  return len;
}

}  // namespace sorvik
