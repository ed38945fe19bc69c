/*
 * Checks the bit packer and unpacker against each other and against fixed byte layouts. The pack
 * helper streams every value through one BitPacker into a sink backed by a vector, then closes it,
 * so the returned bytes are all the packer wrote. BitUnpacker reads those bytes back by index, in
 * u32 batches, or as the row ids whose values fall in a range. Separate cases cover the width
 * rule, sink failures and the misuse that must abort.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "search/bitpacker/bitpacker.h"

namespace sorvik {
namespace {

// Each write and the closing flush must succeed. A failure is reported, but the bytes written so
// far are still returned.
std::vector<std::uint8_t> pack(const std::vector<std::uint64_t>& values, std::uint8_t width) {
  std::vector<std::uint8_t> out;
  VectorSink sink{&out};
  BitPacker packer;
  for (std::uint64_t v : values) EXPECT_TRUE(packer.write(v, width, sink));
  EXPECT_TRUE(packer.close(sink));
  return out;
}

// compute_num_bits gives the bits the largest value needs, except that anything above 56 bits
// jumps straight to 64: 2^56 - 1 needs 56, and 2^56 gives 64.
TEST(BitPacker, width_rule) {
  const std::pair<std::uint64_t, int> cases[] = {
      {0, 0}, {1, 1}, {255, 8}, {(1ULL << 56) - 1, 56}, {1ULL << 56, 64}, {~0ULL, 64},
  };
  for (const auto& [max, width] : cases) EXPECT_EQ(compute_num_bits(max), width) << max;
}

TEST(BitPacker, golden_layouts) {
  struct Case {
    std::vector<std::uint64_t> values;
    std::uint8_t width;
    std::vector<std::uint8_t> bytes;
  };
  // Values go in lowest bit first. At width 2, {1, 2, 3} put 01, 10 and 11 in bits 0-1, 2-3 and
  // 4-5, which is 0x39. At width 7, {1, 1, 1} set bits 0, 7 and 14, giving 0x81, then 0x40, then a
  // third byte for bits 16 to 20. Width 0 writes nothing, and width 64 lays a value out
  // little-endian.
  const Case cases[] = {
      {{1, 2, 3}, 2, {0x39}},
      {{31, 1}, 5, {0x3F, 0x00}},
      {{0, 0, 0, 0}, 0, {}},
      {{0x0102030405060708ULL}, 64, {8, 7, 6, 5, 4, 3, 2, 1}},
      {{1, 1, 1}, 7, {0x81, 0x40, 0x00}},
  };
  for (const Case& c : cases) EXPECT_EQ(pack(c.values, c.width), c.bytes) << int(c.width);
}

TEST(BitPacker, regions_are_exactly_their_bits_long_and_round_trip) {
  std::mt19937_64 rng(5);
  std::vector<std::uint8_t> widths;
  // Widths 0 to 56, plus 64, are the widths compute_num_bits can return.
  for (int w = 0; w <= 56; ++w) widths.push_back(static_cast<std::uint8_t>(w));
  widths.push_back(64);
  for (std::uint8_t width : widths) {
    for (std::size_t n : {0, 1, 3, 8, 63, 64, 65, 200}) {
      const std::uint64_t mask = width == 64 ? ~0ULL : (1ULL << width) - 1;
      std::vector<std::uint64_t> values(n);
      for (auto& v : values) v = rng() & mask;
      if (n > 0) values.back() = mask;  // the last value goes through the tail path
      const auto bytes = pack(values, width);
      // Nothing is padded beyond the last partial byte: 3 values of 5 bits take 15 bits, so 2
      // bytes.
      ASSERT_EQ(bytes.size(), (n * width + 7) / 8) << int(width) << " x " << n;
      const BitUnpacker unpacker(width);
      EXPECT_EQ(unpacker.bit_width(), width);
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(unpacker.get(static_cast<std::uint32_t>(i), bytes), values[i]) << int(width) << " at " << i;
      }
    }
  }
}

// At width 0 every value reads as 0 without touching the bytes. Any index is allowed, and a value
// range holds either every row of [from, to) or none.
TEST(BitUnpacker, width_zero_reads_nothing) {
  const BitUnpacker unpacker(0);
  for (std::uint32_t i : {0u, 5u, 4000000000u}) EXPECT_EQ(unpacker.get(i, {}), 0u);
  // The 99 shows that the call replaces what rows held instead of appending to it.
  std::vector<std::uint32_t> rows{99};
  unpacker.row_ids_in_value_range(0, 3, 2, 6, {}, rows);
  EXPECT_EQ(rows, (std::vector<std::uint32_t>{2, 3, 4, 5}));
  unpacker.row_ids_in_value_range(1, 3, 2, 6, {}, rows);
  EXPECT_TRUE(rows.empty());
}

TEST(BitUnpacker, batches_equal_single_reads_for_every_start_and_length) {
  std::mt19937_64 rng(9);
  for (std::uint8_t width = 0; width <= 32; ++width) {
    const std::uint64_t mask = (1ULL << width) - 1;
    std::vector<std::uint64_t> values(150);
    for (auto& v : values) v = rng() & mask;
    const auto bytes = pack(values, width);
    const BitUnpacker unpacker(width);
    for (std::uint32_t start = 0; start < 60; ++start) {
      for (std::uint32_t len : {0u, 1u, 7u, 8u, 31u, 32u, 40u, 41u, 72u, 90u}) {
        // Only windows inside the 150 packed values are read.
        if (start + len > values.size()) continue;
        // The buffer is prefilled so that an entry the batch fails to write cannot pass as a
        // decoded value.
        std::vector<std::uint32_t> out(len, 0xDEADBEEF);
        unpacker.get_batch_u32(start, bytes, out);
        for (std::uint32_t i = 0; i < len; ++i) {
          ASSERT_EQ(out[i], values[start + i]) << int(width) << " start " << start << " len " << len;
        }
      }
    }
  }
}

TEST(BitUnpacker, row_ids_in_value_range_match_a_plain_scan) {
  std::mt19937_64 rng(13);
  for (std::uint8_t width : {1, 5, 20, 32, 40, 64}) {
    const std::uint64_t mask = width == 64 ? ~0ULL : (1ULL << width) - 1;
    std::vector<std::uint64_t> values(300);
    // Masking with 0xFF0F keeps every value at or below 0xFF0F, so the fixed ranges below hit a
    // mix of rows.
    for (auto& v : values) v = rng() & mask & 0xFF0F;
    const auto bytes = pack(values, width);
    const BitUnpacker unpacker(width);
    struct Range {
      std::uint64_t lo, hi;
      std::uint32_t from, to;
    };
    // The cases include lo above hi, an empty row span, a reversed row span, and a range above
    // every stored value; each of these must yield no rows.
    for (const Range r : {Range{0, ~0ULL, 0, 300}, Range{10, 2000, 3, 290}, Range{5, 4, 0, 300},
                          Range{0, ~0ULL, 50, 50}, Range{0, ~0ULL, 60, 10}, Range{1ULL << 32, ~0ULL, 0, 300}}) {
      std::vector<std::uint32_t> expected;
      for (std::uint32_t i = r.from; i < r.to; ++i) {
        if (r.lo <= values[i] && values[i] <= r.hi) expected.push_back(i);
      }
      // Stale entries must be cleared, not appended to.
      std::vector<std::uint32_t> rows{1, 2, 3};
      unpacker.row_ids_in_value_range(r.lo, r.hi, r.from, r.to, bytes, rows);
      EXPECT_EQ(rows, expected) << int(width) << " " << r.lo << ".." << r.hi;
    }
  }
}

TEST(BitPacker, sink_errors_reach_the_caller) {
  struct FailingSink {
    std::expected<void, IoError> write(std::span<const std::uint8_t>) {
      return std::unexpected(IoError(IoErrorKind::Other, "disk full"));
    }
  } sink;
  BitPacker packer;
  // The 8-bit write returns success, so the sink's failure first shows at close. The full 64-bit
  // write reaches the sink at once and fails.
  EXPECT_TRUE(packer.write(1, 8, sink));
  EXPECT_FALSE(packer.close(sink));
  BitPacker full;
  EXPECT_FALSE(full.write(~0ULL, 64, sink));
}

TEST(BitUnpackerDeathTest, misuse_is_fatal) {
  // Width 57 aborts; compute_num_bits never returns widths 57 to 63. A u32 batch from a 40-bit
  // unpacker aborts too, and so does reading four 8-bit values from three bytes.
  EXPECT_DEATH(BitUnpacker(57), "num_bits");
  const BitUnpacker wide(40);
  std::vector<std::uint32_t> out(1);
  EXPECT_DEATH(wide.get_batch_u32(0, std::vector<std::uint8_t>(8), out), "num_bits");
  const BitUnpacker narrow(8);
  std::vector<std::uint32_t> four(4);
  EXPECT_DEATH(narrow.get_batch_u32(0, std::vector<std::uint8_t>(3), four), "Requested index is out of bounds.");
}

}  // namespace
}  // namespace sorvik
