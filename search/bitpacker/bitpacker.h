// Fixed-width packing of unsigned 64-bit values, the innermost layer of the
// column codecs.
//
//   region := bit stream of n values, w bits each, ceil(n * w / 8) bytes
//
// Value i holds stream bits i*w .. i*w + w - 1; stream bit k is bit k mod 8
// of byte k / 8, least significant first (equivalently: the values are
// OR-ed into consecutive little-endian u64 words, low bits first, and may
// straddle two words). A region has no header, no count, no width and no
// padding: the container around it knows w and n, and the unused high bits
// of its last byte are zero. Widths are 0 to 56 or 64: up to 56 bits a
// value at any bit offset of its first byte fits one 8-byte load, and
// 64-bit values always start on a byte boundary.
//
// Example: 1, 2, 3 at width 2 pack into the single byte 0x39.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "search/common/coding.h"
#include "search/common/io_error.h"

namespace sorvik {

// Anything that takes bytes and may fail: the directory's write handle,
// or a vector through VectorSink.
template <class S>
concept ByteSink = requires(S& sink, std::span<const std::uint8_t> bytes) {
  { sink.write(bytes) } -> std::same_as<std::expected<void, IoError>>;
};

// Appends to a vector; never fails.
struct VectorSink {
  std::vector<std::uint8_t>* out;
  std::expected<void, IoError> write(std::span<const std::uint8_t> bytes) {
    out->insert(out->end(), bytes.begin(), bytes.end());
    return {};
  }
};

// The width for a region whose largest value is max_value: its significant
// bits when at most 56, else 64.
std::uint8_t compute_num_bits(std::uint64_t max_value);

// Writes one region. requires: every value of a region is written with the
// same width, and value < 2^width (nothing is masked).
class BitPacker {
 public:
  template <ByteSink S>
  std::expected<void, IoError> write(std::uint64_t value, std::uint8_t num_bits, S& sink) {
    const unsigned n = written_ + num_bits;
    if (n > 64) {
      buffer_ |= value << written_;
      if (auto r = emit(8, sink); !r) return r;
      buffer_ = value >> (64 - written_);
      written_ = n - 64;
      return {};
    }
    buffer_ |= value << written_;
    written_ = n;
    if (written_ == 64) {
      if (auto r = emit(8, sink); !r) return r;
      buffer_ = 0;
      written_ = 0;
    }
    return {};
  }

  // Emits the pending bits, whole bytes only, and starts afresh.
  template <ByteSink S>
  std::expected<void, IoError> flush(S& sink) {
    if (written_ != 0) {
      if (auto r = emit((written_ + 7) / 8, sink); !r) return r;
    }
    buffer_ = 0;
    written_ = 0;
    return {};
  }

  template <ByteSink S>
  std::expected<void, IoError> close(S& sink) {
    return flush(sink);
  }

 private:
  template <ByteSink S>
  std::expected<void, IoError> emit(unsigned num_bytes, S& sink) {
    std::uint8_t bytes[8];
    put_u64_le(bytes, buffer_);
    return sink.write(std::span<const std::uint8_t>(bytes, num_bytes));
  }

  std::uint64_t buffer_ = 0;  // bits not yet emitted, low bits first
  unsigned written_ = 0;      // valid bits in buffer_, 0 to 63 between calls
};

// Reads values of a region. A small copyable value that holds no data: the
// packed bytes are handed to every call. No call ever reads outside them;
// the last values of a region, which lack 8 readable bytes, take a slower
// path.
class BitUnpacker {
 public:
  // requires: num_bits is 0 to 56 or 64.
  explicit BitUnpacker(std::uint8_t num_bits);

  std::uint8_t bit_width() const { return num_bits_; }

  std::uint64_t get(std::uint32_t idx, std::span<const std::uint8_t> data) const {
    const std::uint64_t bit = static_cast<std::uint64_t>(idx) * num_bits_;
    const std::uint64_t byte = bit >> 3;
    if (byte + 8 <= data.size()) [[likely]] {
      return (read_u64_le(data.data() + byte) >> (bit & 7)) & mask_;
    }
    return get_near_end(bit, data);
  }

  // The values start, start + 1, ... into out, one per element.
  // requires: width at most 32 and the values inside the data
  // ("Requested index is out of bounds." otherwise).
  void get_batch_u32(std::uint32_t start, std::span<const std::uint8_t> data, std::span<std::uint32_t> out) const;

  // Replaces out with the indexes i, from <= i < to, in increasing order,
  // whose value lies in lo..hi (both included).
  void row_ids_in_value_range(std::uint64_t lo, std::uint64_t hi, std::uint32_t from, std::uint32_t to,
                              std::span<const std::uint8_t> data, std::vector<std::uint32_t>& out) const;

 private:
  std::uint64_t get_near_end(std::uint64_t bit, std::span<const std::uint8_t> data) const;

  std::uint8_t num_bits_;
  std::uint64_t mask_;  // 2^w - 1: all ones at 64, 0 at 0
};

// Compacts ids in place: position k holding value v becomes offset + k,
// kept when lo <= v <= hi, in order. No branch on the comparison.
void filter_row_ids_in_value_range(std::uint32_t lo, std::uint32_t hi, std::uint32_t offset,
                                   std::vector<std::uint32_t>& ids);

}  // namespace sorvik
