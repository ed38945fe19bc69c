/*
 * Turns document-store blocks into their stored form and back, and maps each compressor to the id
 * byte kept in the store footer. compress_block writes the LZ4 output four bytes into out, then
 * fills those four bytes with the uncompressed length. decompress_block reads that length, bounds
 * it against the payload size, allocates exactly that many bytes and requires LZ4 to fill them
 * all. The None compressor copies the bytes unchanged in both directions.
 */
#include "search/src/store/compressor.h"

#include <lz4.h>

#include <cstdint>
#include <string>

#include "search/common/coding.h"

namespace sorvik {

namespace {

// LZ4 cannot expand data by more than this factor, so a longer declared
// length marks a damaged block rather than something to allocate.
constexpr std::uint64_t kMaxLz4Ratio = 255;

IoError invalid(std::string text) { return IoError(IoErrorKind::InvalidData, std::move(text)); }

}  // namespace

// Every value other than Lz4 maps to 0, which compressor_from_id reads back as None.
std::uint8_t compressor_id(Compressor c) { return c == Compressor::Lz4 ? 1 : 0; }

std::optional<Compressor> compressor_from_id(std::uint8_t id) {
  switch (id) {
    case 0: return Compressor::None;
    case 1: return Compressor::Lz4;
    default: return std::nullopt;
  }
}

std::expected<void, IoError> compress_block(Compressor c, std::span<const std::uint8_t> block,
                                            std::vector<std::uint8_t>& out) {
  out.clear();
  if (c == Compressor::None) {
    out.assign(block.begin(), block.end());
    return {};
  }
  // LZ4 takes int sizes, so this check keeps the casts below from wrapping.
  if (block.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) {
    return std::unexpected(invalid("block too large for LZ4"));
  }
  const int bound = LZ4_compressBound(static_cast<int>(block.size()));
  // The first four bytes stay reserved for the length prefix, which is written only after
  // compression has succeeded.
  out.resize(4 + static_cast<std::size_t>(bound));
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(block.data()),
                                     reinterpret_cast<char*>(out.data() + 4), static_cast<int>(block.size()), bound);
  if (n <= 0 && !block.empty()) return std::unexpected(invalid("LZ4 compression failed"));
  out.resize(4 + static_cast<std::size_t>(n));
  put_u32_le(out.data(), static_cast<std::uint32_t>(block.size()));
  return {};
}

std::expected<OwnedBytes, IoError> decompress_block(Compressor c, std::span<const std::uint8_t> stored) {
  if (c == Compressor::None) return OwnedBytes(std::vector<std::uint8_t>(stored.begin(), stored.end()));
  if (stored.size() < 4) return std::unexpected(IoError::from_kind(IoErrorKind::InvalidData));
  const std::uint32_t len = read_u32_le(stored.data());
  const auto payload = stored.subspan(4);
  // Example: a 10-byte payload admits at most 255 * 10 + 16 = 2566 declared bytes, and anything
  // larger is refused before the vector is sized. The INT32_MAX limits match LZ4's int parameters.
  if (len > kMaxLz4Ratio * payload.size() + 16 || payload.size() > static_cast<std::size_t>(INT32_MAX) ||
      len > static_cast<std::uint32_t>(INT32_MAX)) {
    return std::unexpected(invalid("LZ4 block declares more bytes than it can hold"));
  }
  std::vector<std::uint8_t> out(len);
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(payload.data()), reinterpret_cast<char*>(out.data()),
                                    static_cast<int>(payload.size()), static_cast<int>(len));
  if (n < 0) return std::unexpected(invalid("LZ4 block could not be decoded"));
  // A short result means the length prefix and the payload disagree, so the block is refused
  // rather than returned with trailing zeros from the zero-filled vector.
  if (static_cast<std::uint32_t>(n) != len) {
    return std::unexpected(invalid("doc store block not completely decompressed, data corruption"));
  }
  return OwnedBytes(std::move(out));
}

}  // namespace sorvik
