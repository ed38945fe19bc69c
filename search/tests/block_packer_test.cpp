/*
 * Checks the 128-value block packer, which spreads a block over four 32-bit lanes, and the
 * postings block encoder and decoder built on it. reference_pack writes the layout bit by bit.
 * random_block makes blocks whose largest value needs exactly the chosen width. The scalar, SSE2
 * and dispatched forms must match that layout, round trip, and agree with each other even on
 * arbitrary bytes. The encoder cases check which blocks pack to width 0, how sorted document ids
 * and plain values become stored numbers and back, and which widths, lengths and variable-length
 * integers the decoder refuses.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "search/bitpacker/block_packer.h"
#include "search/src/postings/block_encoder.h"

namespace sorvik {
namespace {

// The layout written out bit by bit: value i is lane i mod 4, position
// i / 4; lane stream bit s is bit s mod 32 of the lane's word s / 32; word
// w of lane j sits at bytes 16w + 4j .. 16w + 4j + 3, little-endian.
std::vector<std::uint8_t> reference_pack(std::uint32_t width, const std::vector<std::uint32_t>& x) {
  // 128 values at width w take 128 * w bits, which is 16 * w bytes; width 0 takes none.
  std::vector<std::uint8_t> out(16 * width, 0);
  for (std::size_t i = 0; i < 128; ++i) {
    const std::size_t lane = i % 4, k = i / 4;
    for (std::uint32_t b = 0; b < width; ++b) {
      if (((x[i] >> b) & 1) == 0) continue;
      const std::size_t s = k * width + b;
      // Example at width 2: value 4 is lane 0, position 1. Its bit 1 is stream bit 3, which lands
      // in byte 0, bit 3.
      const std::size_t byte = 16 * (s / 32) + 4 * lane + (s % 32) / 8;
      out[byte] |= static_cast<std::uint8_t>(1u << (s % 8));
    }
  }
  return out;
}

std::vector<std::uint32_t> random_block(std::mt19937& rng, std::uint32_t width) {
  std::vector<std::uint32_t> x(128);
  if (width == 0) return x;
  // The mask is computed in 64 bits so that width 32 gives 0xFFFFFFFF instead of shifting a 32-bit
  // one by its full size.
  const std::uint64_t mask = (std::uint64_t{1} << width) - 1;
  for (auto& v : x) v = static_cast<std::uint32_t>(rng() & mask);
  x[rng() % 128] = static_cast<std::uint32_t>(mask);  // the largest value needs exactly this width
  return x;
}

using PackFn = void (*)(std::uint32_t, const std::uint32_t*, std::uint8_t*);
using UnpackFn = void (*)(std::uint32_t, const std::uint8_t*, std::uint32_t*);

// Pairs each packing form with its unpacker, so every check below runs over all three forms.
struct Form {
  const char* name;
  PackFn pack;
  UnpackFn unpack;
};

// "chosen" is whichever form dispatch picked on the running processor.
const Form kForms[] = {
    {"scalar", pack_block_scalar, unpack_block_scalar},
    {"sse2", pack_block_sse2, unpack_block_sse2},
    {"chosen", pack_block, unpack_block},
};

TEST(BlockPacker, width_two_places_values_in_their_lanes) {
  std::vector<std::uint32_t> x(128, 0);
  x[0] = 1;
  x[4] = 2;   // lane 0, position 1: bits 2-3 of bytes 0-3
  x[1] = 3;   // lane 1, position 0: bits 0-1 of bytes 4-7
  x[64] = 1;  // lane 0, position 16: word 1 of lane 0, bytes 16-19
  for (const Form& f : kForms) {
    std::vector<std::uint8_t> out(32, 0xEE);
    f.pack(2, x.data(), out.data());
    std::vector<std::uint8_t> expected(32, 0);
    // Byte 0 holds 1 in bits 0-1 and 2 in bits 2-3, that is 0b1001.
    expected[0] = 0x09;
    expected[4] = 0x03;
    expected[16] = 0x01;
    EXPECT_EQ(out, expected) << f.name;
  }
}

TEST(BlockPacker, every_width_matches_the_written_out_layout_and_round_trips) {
  std::mt19937 rng(7);
  for (std::uint32_t width = 0; width <= 32; ++width) {
    for (int round = 0; round < 20; ++round) {
      const auto x = random_block(rng, width);
      EXPECT_EQ(block_width(std::span<const std::uint32_t, 128>(x.data(), 128)), width);
      const auto expected = reference_pack(width, x);
      for (const Form& f : kForms) {
        // One spare byte prefilled with 0xEE catches a form that writes past 16 * width bytes.
        std::vector<std::uint8_t> out(16 * width + 1, 0xEE);
        f.pack(width, x.data(), out.data());
        EXPECT_EQ(out.back(), 0xEE) << f.name << " wrote past the block at width " << width;
        out.pop_back();
        ASSERT_EQ(out, expected) << f.name << " width " << width;
        std::vector<std::uint32_t> back(128, 0xDEADBEEF);
        // Each unpacker reads the reference bytes, not its own packer's output, so a pack and an
        // unpack that are wrong in the same way cannot pass together.
        f.unpack(width, expected.data(), back.data());
        ASSERT_EQ(back, x) << f.name << " width " << width;
      }
    }
  }
}

TEST(BlockPacker, sse2_and_scalar_agree_on_random_input) {
  std::mt19937 rng(11);
  for (int round = 0; round < 2000; ++round) {
    // Widths run 0 to 32. Buffers of 512 bytes fit the widest block, and only the first 16 * width
    // bytes are compared.
    const std::uint32_t width = rng() % 33;
    const auto x = random_block(rng, width);
    std::vector<std::uint8_t> a(512), b(512);
    pack_block_scalar(width, x.data(), a.data());
    pack_block_sse2(width, x.data(), b.data());
    ASSERT_EQ(std::vector(a.begin(), a.begin() + 16 * width), std::vector(b.begin(), b.begin() + 16 * width));
    // Arbitrary bytes decode alike too, not only bytes a packer wrote.
    std::vector<std::uint8_t> noise(512);
    for (auto& byte : noise) byte = static_cast<std::uint8_t>(rng());
    std::vector<std::uint32_t> u(128), v(128);
    unpack_block_scalar(width, noise.data(), u.data());
    unpack_block_sse2(width, noise.data(), v.data());
    ASSERT_EQ(u, v) << "width " << width;
  }
}

// The form pack_block and unpack_block use follows the processor. Every
// x86-64 processor has SSE2, so there a scalar pick is a dispatch fault (the
// postings would decode at a fraction of their speed); elsewhere the pick
// must agree with what the sse2 functions say they are.
TEST(BlockPacker, dispatch_picks_sse2_wherever_the_processor_has_it) {
#if defined(__x86_64__)
  EXPECT_TRUE(block_packer_has_sse2());
  EXPECT_EQ(block_packer_form(), "sse2");
#else
  EXPECT_EQ(block_packer_form(), block_packer_has_sse2() ? "sse2" : "scalar");
#endif
}

TEST(BlockPacker, fused_sums_and_offsets_match_unpack_then_add) {
  std::mt19937 rng(11);
  std::vector<std::uint8_t> noise(512);
  for (auto& byte : noise) byte = static_cast<std::uint8_t>(rng());
  for (std::uint32_t width = 0; width <= 32; ++width) {
    std::vector<std::uint32_t> plain(128);
    unpack_block_scalar(width, noise.data(), plain.data());
    for (const std::uint32_t base : {0u, 1u, 0xFFFFFFFFu, 123456u}) {
      for (const std::uint32_t extra : {0u, 1u}) {
        std::vector<std::uint32_t> want(128), got(128);
        std::uint32_t previous = base;
        // Each output is the previous output plus the stored value plus extra, wrapping in 32
        // bits. With base 0xFFFFFFFF, a stored 0 and extra 1, the first output is 0.
        for (std::size_t i = 0; i < 128; ++i) previous = want[i] = previous + plain[i] + extra;
        unpack_block_running_sums(width, noise.data(), got.data(), base, extra);
        ASSERT_EQ(got, want) << "width " << width << " base " << base << " extra " << extra;
      }
    }
    std::vector<std::uint32_t> got(128);
    // unpack_block_plus adds a constant to each value without keeping running sums.
    unpack_block_plus(width, noise.data(), got.data(), 1);
    for (std::size_t i = 0; i < 128; ++i) ASSERT_EQ(got[i], plain[i] + 1) << "width " << width;
  }
}

TEST(BlockEncoder, consecutive_documents_from_zero_store_nothing) {
  std::vector<std::uint32_t> docs(128);
  for (std::uint32_t i = 0; i < 128; ++i) docs[i] = i;
  BlockEncoder enc;
  // From base 0, documents 0, 1, 2, ... store only zeros, giving width 0 and no bytes. Decoding
  // zero bytes consumes 0 and rebuilds the ids.
  const PackedBlock block = enc.compress_block_sorted(std::span<const std::uint32_t, 128>(docs.data(), 128), 0);
  EXPECT_EQ(block.width, 0);
  EXPECT_TRUE(block.bytes.empty());
  BlockDecoder dec;
  ASSERT_EQ(dec.uncompress_block(0, {}, BlockKind::StrictGaps, 0), 0u);
  EXPECT_EQ(std::vector(dec.output().begin(), dec.output().end()), docs);
}

TEST(BlockEncoder, ones_minus_one_store_nothing_and_decode_back) {
  const std::vector<std::uint32_t> ones(128, 1);
  BlockEncoder enc;
  // Passing true subtracts one before packing, so 128 ones become zeros; MinusOne adds the one
  // back.
  const PackedBlock block = enc.compress_block(ones, true);
  EXPECT_EQ(block.width, 0);
  EXPECT_TRUE(block.bytes.empty());
  BlockDecoder dec;
  ASSERT_TRUE(dec.uncompress_block(0, {}, BlockKind::MinusOne, 0));
  EXPECT_EQ(std::vector(dec.output().begin(), dec.output().end()), ones);
}

TEST(BlockEncoder, sorted_and_short_blocks_round_trip) {
  std::mt19937 rng(3);
  BlockEncoder enc;
  BlockDecoder dec;
  for (const std::uint32_t base : {0u, 5u, 1000000u}) {
    std::vector<std::uint32_t> docs;
    // A base of 0 lets the first document be 0. Any other base lies below the first document.
    std::uint32_t d = (base == 0 ? 0 : base + 1) + rng() % 50;
    for (int i = 0; i < 128; ++i, d += 1 + rng() % 3000) docs.push_back(d);
    const PackedBlock block = enc.compress_block_sorted(std::span<const std::uint32_t, 128>(docs.data(), 128), base);
    const std::vector<std::uint8_t> bytes(block.bytes.begin(), block.bytes.end());
    // uncompress_block returns how many bytes it consumed, which must be the whole packed block.
    ASSERT_EQ(dec.uncompress_block(block.width, bytes, BlockKind::StrictGaps, base), bytes.size());
    EXPECT_EQ(std::vector(dec.output().begin(), dec.output().end()), docs) << "base " << base;
  }
  const std::vector<std::uint32_t> short_values = {7, 1, 300, 2};
  const PackedBlock block = enc.compress_block(short_values, false);
  // 300 needs 9 bits (256 <= 300 < 512), so the short block packs at width 9. The values missing
  // from the short block read back as 0.
  EXPECT_EQ(block.width, 9);
  const std::vector<std::uint8_t> bytes(block.bytes.begin(), block.bytes.end());
  ASSERT_TRUE(dec.uncompress_block(block.width, bytes, BlockKind::Plain, 0));
  std::vector<std::uint32_t> expected(128, 0);
  std::copy(short_values.begin(), short_values.end(), expected.begin());
  EXPECT_EQ(std::vector(dec.output().begin(), dec.output().end()), expected);
  // Plain gaps add each stored value to the previous one, from the base.
  ASSERT_TRUE(dec.uncompress_block(block.width, bytes, BlockKind::Gaps, 10));
  // From base 10 the running sums are 17, 18, 318 and 320. The zero padding then keeps 320 to the
  // end.
  EXPECT_EQ(dec.output()[0], 17u);
  EXPECT_EQ(dec.output()[3], 320u);
  EXPECT_EQ(dec.output()[127], 320u);
}

TEST(BlockDecoder, rejects_impossible_widths_and_short_data) {
  BlockDecoder dec;
  // 79 bytes, one short of a width-5 block.
  const std::vector<std::uint8_t> bytes(16 * 5 - 1, 0);
  struct Case {
    std::uint8_t width;
    std::size_t len;
  };
  // Widths 33 and 255 exceed 32 bits. Width 5 needs 80 bytes and width 1 needs 16, each one more
  // than given.
  for (const Case c : {Case{33, 1000}, Case{255, 1000}, Case{5, bytes.size()}, Case{1, 15}}) {
    std::vector<std::uint8_t> data(c.len, 0);
    auto r = dec.uncompress_block(c.width, data, BlockKind::Plain, 0);
    ASSERT_FALSE(r) << int(c.width);
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
  }
}

TEST(BlockDecoder, vint_tails_fill_the_rest_with_padding) {
  BlockDecoder dec;
  // Gaps 1 and 2 from offset 100; a third value follows and is not read.
  const std::vector<std::uint8_t> gaps = {0x81, 0x82, 0x85};
  // A set high bit marks a value's last byte, so 0x81 and 0x82 are 1 and 2. From offset 100 they
  // give 101 and 103, using two bytes. The remaining slots take the padding 7, while output_len
  // stays 2.
  ASSERT_EQ(dec.decode_vint_sorted(gaps, 100, 2, 7), 2u);
  std::vector<std::uint32_t> expected(128, 7);
  expected[0] = 101;
  expected[1] = 103;
  EXPECT_EQ(std::vector(dec.output().begin(), dec.output().end()), expected);
  EXPECT_EQ(dec.output_len(), 2u);

  // Values as they are, two bytes for 300.
  const std::vector<std::uint8_t> values = {0x2C, 0x82, 0x81};
  // 0x2C gives the low seven bits, 44, and 0x82 adds 2 * 128, giving 300; 0x81 is 1. Two values
  // use three bytes, and the third slot holds the padding.
  ASSERT_EQ(dec.decode_vint(values, 2, 2147483647), 3u);
  EXPECT_EQ(dec.output()[0], 300u);
  EXPECT_EQ(dec.output()[1], 1u);
  EXPECT_EQ(dec.output()[2], 2147483647u);

  // Zero values read zero bytes, and the padding fills from slot 0.
  ASSERT_EQ(dec.decode_vint_sorted({}, 5, 0, 9), 0u);
  EXPECT_EQ(dec.output()[0], 9u);
}

TEST(BlockDecoder, cut_or_oversized_vints_are_invalid_data) {
  BlockDecoder dec;
  // The five-byte case puts 0x1F in its last byte; shifted by 28 bits, that passes 32 bits.
  const std::vector<std::vector<std::uint8_t>> damaged = {
      {},                                // nothing to read
      {0x05, 0x01},                      // no final byte
      {0x00, 0x00, 0x00, 0x00, 0x00, 0x81},  // more than five bytes
      {0x7F, 0x7F, 0x7F, 0x7F, 0x9F},    // above 32 bits
  };
  for (const auto& bytes : damaged) {
    const auto sorted = dec.decode_vint_sorted(bytes, 0, 1, 0);
    // The sorted and the plain decoder both reject each input as invalid data.
    ASSERT_FALSE(sorted) << bytes.size();
    EXPECT_EQ(sorted.error().kind(), IoErrorKind::InvalidData);
    EXPECT_FALSE(dec.decode_vint(bytes, 1, 0));
  }
}

TEST(BlockEncoder, format_edges_pack_as_expected) {
  BlockEncoder enc;
  std::vector<std::uint32_t> docs(128);
  // From the previous block's last document 127, documents 128, 130, ...
  // store 0, 1, 1, ...
  for (std::uint32_t i = 0; i < 128; ++i) docs[i] = 128 + 2 * i;
  // Each stored value is the gap minus one: 128 - 127 - 1 = 0 and 130 - 128 - 1 = 1, so one bit
  // suffices.
  PackedBlock block = enc.compress_block_sorted(std::span<const std::uint32_t, 128>(docs.data(), 128), 127);
  EXPECT_EQ(block.width, 1);
  std::vector<std::uint32_t> stored(128);
  unpack_block(1, block.bytes.data(), stored.data());
  EXPECT_EQ(stored[0], 0u);
  EXPECT_EQ(std::count(stored.begin(), stored.end(), 1u), 127);
  // Forty frequencies of 1, minus one, leave a block of zeros.
  block = enc.compress_block(std::vector<std::uint32_t>(40, 1), true);
  EXPECT_EQ(block.width, 0);
}

}  // namespace
}  // namespace sorvik
