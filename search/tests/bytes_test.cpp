/*
 * Checks the byte-level helpers the search code builds on. It covers VInt writing and reading
 * against golden bytes and malformed input, and fixed-width integers in both byte orders. It also
 * checks order-keeping maps from doubles and signed integers to unsigned keys, OwnedBytes and
 * FileSlice slicing with their fatal range checks, and the text helpers used for debug and display
 * output. Every input is built in memory.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>

#include "search/common/coding.h"
#include "search/common/debug_text.h"
#include "search/common/file_slice.h"
#include "search/common/owned_bytes.h"
#include "search/common/vint.h"

namespace sorvik {
namespace {

// Byte i holds first + i, wrapping past 255, so a slice's first byte tells which offset it starts
// at.
std::vector<std::uint8_t> iota_bytes(std::size_t n, std::uint8_t first = 0) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(first + i);
  return v;
}

// Each byte carries seven bits, lowest group first, and only the last byte has its high bit set.
// For example, 128 becomes 0x00 (low seven bits zero, no end mark) followed by 0x81 (value 1 with
// the end mark). ~0ULL needs ten bytes.
TEST(VInt, golden_encodings) {
  struct Case {
    std::uint64_t value;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {0, {0x80}},
      {1, {0x81}},
      {127, {0xFF}},
      {128, {0x00, 0x81}},
      {16383, {0x7F, 0xFF}},
      {16384, {0x00, 0x00, 0x81}},
      {(1ULL << 63) - 1, {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0xFF}},
      {1ULL << 63, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x81}},
      {~0ULL, {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x81}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    vint_encode_u64(c.value, out);
    EXPECT_EQ(out, c.bytes) << c.value;
    // The buffer is sized kMaxVIntLen so it can hold the ten-byte cases; serialize_into returns
    // how many bytes it wrote.
    std::uint8_t buf[kMaxVIntLen];
    ASSERT_EQ(vint_serialize_into(c.value, buf), c.bytes.size());
    EXPECT_EQ(0, std::memcmp(buf, c.bytes.data(), c.bytes.size()));
    out.push_back(0x42);  // trailing byte stays unread
    std::span<const std::uint8_t> in(out);
    auto read = vint_read_u64(&in);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, c.value);
    // The reader advances the span past the value, so exactly one byte left shows it consumed the
    // encoding and nothing more.
    EXPECT_EQ(in.size(), 1u);
  }
}

// Every input fails with InvalidData and the same message, even the overlong ones that are not cut
// off. Ten bytes without an end mark fail, as does a tenth byte of 0x82, which carries a bit past
// 64. Twenty bytes that never end fail too.
TEST(VInt, rejects_cut_and_overlong_values) {
  const std::vector<std::vector<std::uint8_t>> bad = {
      {},
      {0x00},
      {0x7F, 0x7F},
      std::vector<std::uint8_t>(10, 0x00),                 // no end marker in ten bytes
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x82},                   // above 64 bits
      std::vector<std::uint8_t>(20, 0x7F),
  };
  for (const auto& b : bad) {
    std::span<const std::uint8_t> in(b);
    auto r = vint_read_u64(&in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(r.error().display(), "Reach end of buffer while reading VInt");
  }
}

TEST(Coding, fixed_width_integers_in_both_byte_orders) {
  std::vector<std::uint8_t> out;
  append_u32_le(out, 0x01020304);
  append_u64_le(out, 0x0102030405060708ULL);
  append_u32_be(out, 0x01020304);
  append_u64_be(out, 0x0102030405060708ULL);
  // Both byte orders go into one buffer, so the reads below start at offsets 4, 12 and 16, the
  // running sum of 4- and 8-byte widths.
  const std::vector<std::uint8_t> expected = {4, 3, 2, 1, 8, 7, 6, 5, 4, 3, 2, 1,
                                              1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(out, expected);
  EXPECT_EQ(read_u32_le(out.data()), 0x01020304u);
  EXPECT_EQ(read_u64_le(out.data() + 4), 0x0102030405060708ULL);
  EXPECT_EQ(read_u32_be(out.data() + 12), 0x01020304u);
  EXPECT_EQ(read_u64_be(out.data() + 16), 0x0102030405060708ULL);
}

// Keys must compare as unsigned in the same order as the doubles. -0.0 maps just below 0.0, to
// 0x7FFF… against 0x8000…, so the two sort as distinct, adjacent keys.
TEST(Coding, images_keep_the_order_of_their_values) {
  const double doubles[] = {-std::numeric_limits<double>::infinity(), -1e300, -1.5, -0.0, 0.0, 1e-300, 2.0,
                            std::numeric_limits<double>::infinity()};
  for (std::size_t i = 0; i + 1 < std::size(doubles); ++i) {
    EXPECT_LT(f64_to_u64(doubles[i]), f64_to_u64(doubles[i + 1])) << doubles[i];
  }
  for (double d : doubles) {
    // The round trip is compared by bit pattern, because -0.0 == 0.0 would hide a lost sign.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(u64_to_f64(f64_to_u64(d))), std::bit_cast<std::uint64_t>(d));
  }
  EXPECT_EQ(f64_to_u64(0.0), 0x8000000000000000ULL);
  EXPECT_EQ(f64_to_u64(-0.0), 0x7FFFFFFFFFFFFFFFULL);
  const std::int64_t ints[] = {INT64_MIN, -1, 0, 1, INT64_MAX};
  for (std::size_t i = 0; i + 1 < std::size(ints); ++i) EXPECT_LT(i64_to_u64(ints[i]), i64_to_u64(ints[i + 1]));
  for (std::int64_t v : ints) EXPECT_EQ(u64_to_i64(i64_to_u64(v)), v);
}

// Debug text shows at most the first ten bytes, then the full length. split(5) of 25 bytes gives
// 0..5 and 5..25 under the same owner. advance(3) shrinks rest in place and returns its first
// three bytes.
TEST(OwnedBytes, slices_share_the_owner_and_debug_lists_ten_bytes) {
  OwnedBytes bytes(iota_bytes(25));
  EXPECT_EQ(bytes.debug(), "OwnedBytes([0, 1, 2, 3, 4, 5, 6, 7, 8, 9], len=25)");
  auto [head, tail] = bytes.split(5);
  EXPECT_EQ(head.len(), 5u);
  EXPECT_EQ(tail.len(), 20u);
  EXPECT_EQ(tail.data()[0], 5);
  EXPECT_EQ(head.owner_id(), bytes.owner_id());
  OwnedBytes rest = bytes;
  OwnedBytes first = rest.advance(3);
  EXPECT_EQ(first.len(), 3u);
  EXPECT_EQ(rest.len(), 22u);
  EXPECT_EQ(rest.data()[0], 3);
  EXPECT_TRUE(OwnedBytes::empty().is_empty());
  EXPECT_EQ(OwnedBytes::empty().debug(), "OwnedBytes([], len=0)");
}

// Asking for more than the length aborts rather than returning an error, and split and advance
// share the same check.
TEST(OwnedBytesDeathTest, split_past_the_end_is_fatal) {
  OwnedBytes bytes(iota_bytes(4));
  EXPECT_DEATH(bytes.split(5), "mid > len");
  EXPECT_DEATH(bytes.advance(5), "mid > len");
}

// Offsets are relative to the slice: bytes 2..5 of the slice starting at 100 are file bytes 102,
// 103 and 104. split_from_end(8) on 10..30 leaves a body of 10..22, and last starts at absolute
// offset 22.
TEST(FileSlice, slicing_is_relative_and_reads_the_right_bytes) {
  FileSlice file = FileSlice::from_bytes(OwnedBytes(iota_bytes(200)));
  FileSlice at100 = file.slice_from(100);
  auto read = at100.read_bytes_slice(2, 5);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(std::vector<std::uint8_t>(read->data(), read->data() + read->len()),
            (std::vector<std::uint8_t>{102, 103, 104}));

  FileSlice twenty = file.slice(10, 30);
  auto [body, last] = twenty.split_from_end(8);
  EXPECT_EQ(body.len(), 12u);
  EXPECT_EQ(last.len(), 8u);
  EXPECT_EQ(last.start(), 22u);
  EXPECT_EQ(twenty.slice_to(twenty.len()).start(), twenty.start());
  EXPECT_EQ(twenty.slice_to(twenty.len()).end(), twenty.end());
  FileSlice empty = FileSlice::empty();
  EXPECT_TRUE(empty.slice(0, 0).is_empty());
  EXPECT_EQ(twenty.debug(), "FileSlice(" + file.file()->debug() + ", 10..30)");
}

// Bad ranges abort. read_bytes_slice names both the requested end and the length in its message,
// here 6 and 5.
TEST(FileSliceDeathTest, out_of_range_requests_are_fatal) {
  FileSlice five = FileSlice::from_bytes(OwnedBytes(iota_bytes(5)));
  EXPECT_DEATH(five.split_from_end(8), "start <= orig_range.end");
  EXPECT_DEATH(five.slice(3, 2), "end >= start");
  EXPECT_DEATH(five.slice(0, 6), "end <= orig_range.end");
  EXPECT_DEATH((void)five.read_bytes_slice(0, 6),
               "end of requested range exceeds the fileslice length \\(6 > 5\\)");
}

TEST(DebugText, quotes_datetimes_and_byte_counts) {
  struct QuoteCase {
    std::string in, out;
  };
  const QuoteCase quotes[] = {
      {"meta.json", "\"meta.json\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"t\tn\nr\r", "\"t\\tn\\nr\\r\""},
      {std::string("z\0z", 3), "\"z\\0z\""},
      {"\x01", "\"\\u{1}\""},
      {"中文", "\"中文\""},
      {"a\xFF" "b", "\"a\\xFFb\""},
  };
  for (const auto& q : quotes) EXPECT_EQ(debug_quote(q.in), q.out);
  // display_path replaces the invalid byte with U+FFFD (EF BF BD).
  EXPECT_EQ(display_path("a\xFF"), "a\xEF\xBF\xBD");

  // The argument is nanoseconds since the epoch: 1500000000 is 1.5 s, printed without trailing
  // zeros, and -1 is one nanosecond before the epoch.
  EXPECT_EQ(datetime_text(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(datetime_text(1500000000), "1970-01-01T00:00:01.5Z");
  EXPECT_EQ(datetime_text(-1), "1969-12-31T23:59:59.999999999Z");

  // Units step by 1000, not 1024, and show two decimals above the byte range.
  EXPECT_EQ(byte_count_text(999), "999 B");
  EXPECT_EQ(byte_count_text(1500), "1.50 KB");
  EXPECT_EQ(byte_count_text(1000000), "1.00 MB");
}

}  // namespace
}  // namespace sorvik
