/*
 * Reads integers packed little-endian at a fixed bit width. compute_num_bits chooses the width,
 * and BitUnpacker masks values read at a bit address. get_batch_u32 decodes a span of values with
 * a byte-aligned fast path for runs of 32. row_ids_in_value_range uses that batch to turn values
 * into the row ids whose value lies in [lo, hi].
 */
#include "search/bitpacker/bitpacker.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/panic.h"

namespace sorvik {

namespace {

// 32 values of width <= 32 that start on a byte boundary: exactly 4 * w
// bytes, in the same stream layout, read as u32 words.
void unpack_run_of_32(std::uint32_t width, const std::uint8_t* in, std::uint32_t* out) {
  // Width 32 still shifts safely inside 64 bits.
  const std::uint64_t mask = (std::uint64_t{1} << width) - 1;
  std::uint64_t acc = 0;
  std::uint32_t available = 0;
  // A u32 word is read only when fewer than width bits remain, so acc never holds more than 63
  // bits. A run uses exactly 32 * w bits, which is 4 * w bytes, so the reads stop inside it.
  for (std::size_t k = 0; k < 32; ++k) {
    if (available < width) {
      acc |= static_cast<std::uint64_t>(read_u32_le(in)) << available;
      in += 4;
      available += 32;
    }
    out[k] = static_cast<std::uint32_t>(acc & mask);
    acc >>= width;
    available -= width;
  }
}

}  // namespace

std::uint8_t compute_num_bits(std::uint64_t max_value) {
  // For example, bit_width(255) is 8. Widths 57 to 63 round up to 64; a max of 0 needs 0 bits.
  const auto bits = static_cast<std::uint8_t>(std::bit_width(max_value));
  return bits <= 56 ? bits : 64;
}

BitUnpacker::BitUnpacker(std::uint8_t num_bits) : num_bits_(num_bits) {
  if (num_bits > 56 && num_bits != 64) orvel::base::panic("assertion failed: num_bits <= 56 || num_bits == 64");
  // Shifting 1 by 64 is undefined, so the full mask is spelled out.
  mask_ = num_bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << num_bits) - 1;
}

std::uint64_t BitUnpacker::get_near_end(std::uint64_t bit, std::span<const std::uint8_t> data) const {
  if (num_bits_ == 0) return 0;
  const std::uint64_t byte = bit >> 3;
  std::uint8_t buf[8] = {};
  // Only the bytes that exist are copied into a zeroed buffer, so a value near the end never reads
  // past data; missing bytes read as zero.
  if (byte < data.size()) std::memcpy(buf, data.data() + byte, std::min<std::uint64_t>(8, data.size() - byte));
  return (read_u64_le(buf) >> (bit & 7)) & mask_;
}

void BitUnpacker::get_batch_u32(std::uint32_t start, std::span<const std::uint8_t> data,
                                std::span<std::uint32_t> out) const {
  if (num_bits_ > 32) orvel::base::panic("assertion failed: num_bits <= 32");
  const std::uint64_t end = static_cast<std::uint64_t>(start) + out.size();
  // All requested values, rounded up to whole bytes, must lie inside data.
  if ((end * num_bits_ + 7) / 8 > data.size()) orvel::base::panic("Requested index is out of bounds.");
  if (num_bits_ == 0) {
    std::fill(out.begin(), out.end(), 0u);
    return;
  }
  // From the first multiple of 8 above start on, a value's bit address is
  // a whole number of bytes, so runs of 32 decode straight from the bytes.
  const std::uint64_t highway = start + 8 - start % 8;
  std::size_t pos = 0;
  auto one_by_one = [&](std::uint64_t until) {
    for (; start + pos < until; ++pos) {
      out[pos] = static_cast<std::uint32_t>(get(static_cast<std::uint32_t>(start + pos), data));
    }
  };
  // Fewer than 32 values beyond highway are decoded one by one.
  if (highway + 32 > end) {
    one_by_one(end);
    return;
  }
  one_by_one(highway);
  // The leftover after whole runs, under 32 values, is decoded one by one at the end.
  const std::uint64_t runs = (end - highway) / 32;
  const std::uint8_t* in = data.data() + highway * num_bits_ / 8;
  for (std::uint64_t r = 0; r < runs; ++r) {
    unpack_run_of_32(num_bits_, in, out.data() + pos);
    in += 4 * static_cast<std::size_t>(num_bits_);
    pos += 32;
  }
  one_by_one(end);
}

void BitUnpacker::row_ids_in_value_range(std::uint64_t lo, std::uint64_t hi, std::uint32_t from, std::uint32_t to,
                                         std::span<const std::uint8_t> data, std::vector<std::uint32_t>& out) const {
  // Widths above 32 do not fit get_batch_u32, so they take a scalar loop.
  if (num_bits_ > 32) {
    out.clear();
    for (std::uint32_t i = from; i < to; ++i) {
      const std::uint64_t v = get(i, data);
      if (lo <= v && v <= hi) out.push_back(i);
    }
    return;
  }
  // Values of 32 bits or fewer can never reach such a lo.
  if (lo > 0xFFFFFFFFu) {
    out.clear();
    return;
  }
  if (from >= to) {
    out.clear();
    return;
  }
  // Clamping keeps the cast to u32 from wrapping.
  hi = std::min<std::uint64_t>(hi, 0xFFFFFFFFu);
  out.resize(to - from);
  get_batch_u32(from, data, out);
  filter_row_ids_in_value_range(static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi), from, out);
}

// Compacts in place with no branch. Each id is written at kept and kept advances only for values
// in range. Since kept <= k, only slots already read are overwritten. For values [5,9,2], lo 3, hi
// 6 and offset 10, the result is [10].
void filter_row_ids_in_value_range(std::uint32_t lo, std::uint32_t hi, std::uint32_t offset,
                                   std::vector<std::uint32_t>& ids) {
  std::size_t kept = 0;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    const std::uint32_t v = ids[k];
    ids[kept] = offset + static_cast<std::uint32_t>(k);
    kept += static_cast<std::size_t>(lo <= v) & static_cast<std::size_t>(v <= hi);
  }
  ids.resize(kept);
}

}  // namespace sorvik
