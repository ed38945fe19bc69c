/*
 * Tests the compact-space codec for 128-bit columns, which maps the ranges the values occupy onto
 * consecutive small codes. Each helper serializes a column into a byte section, strips its header
 * with skip_compact_space_header, and opens the body in one of two ways: as the original u128
 * values or as the raw u64 codes. An open always follows the header skip. The cases cover the gaps
 * the trainer cuts out, the exact footer bytes, order-preserving codes, range queries whose ends
 * fall in gaps, random round trips, and corrupt or truncated sections that must answer an error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "search/columnar/compact_space.h"

namespace sorvik {
namespace {

using Bytes = std::vector<std::uint8_t>;
// All 128 bits set, the top of the space, so no gap can lie above a value equal to it.
constexpr u128 kMaxU128 = ~u128{0};

// Writes the whole section, header included; a failed write is recorded as a test failure but
// whatever bytes were produced are still returned.
Bytes section_of(const std::vector<u128>& values) {
  Bytes out;
  VectorSink sink{&out};
  EXPECT_TRUE(serialize_compact_space_column(values, sink));
  return out;
}

// On a header error the failure is recorded and an empty body is returned, so the following open
// answers its own error instead of reading stale bytes.
OwnedBytes body_of(const Bytes& section) {
  auto body = skip_compact_space_header(OwnedBytes(section));
  EXPECT_TRUE(body);
  return body ? *body : OwnedBytes();
}

// Returns nullptr after logging the error's display text, so a failed open shows why it failed.
std::shared_ptr<const ColumnValues<u128>> open_values(const Bytes& section) {
  auto r = open_compact_space_values(body_of(section));
  if (!r) ADD_FAILURE() << r.error().display();
  return r ? *r : nullptr;
}

std::shared_ptr<const ColumnValues<std::uint64_t>> open_codes(const Bytes& section) {
  auto r = open_compact_space_codes(body_of(section));
  if (!r) ADD_FAILURE() << r.error().display();
  return r ? *r : nullptr;
}

// Concatenates the list `times` times, keeping order: repeat({10, 20, 1000}, 34) gives 102 values,
// with 10 at indexes 0, 3, 6 and so on.
std::vector<u128> repeat(std::initializer_list<u128> distinct, int times) {
  std::vector<u128> out;
  for (int t = 0; t < times; ++t) out.insert(out.end(), distinct.begin(), distinct.end());
  return out;
}

// An IPv4-mapped IPv6 address: ten zero bytes, 0xFF 0xFF, then the four octets.
u128 v4_mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return ip_bytes_to_u128({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d});
}

TEST(CompactSpace, no_values_golden_bytes) {
  // An empty column still produces a full section; the golden bytes pin its whole layout.
  const Bytes section = section_of({});
  EXPECT_EQ(section, (Bytes{0x80, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x80, 0x80, 0x01, 0x81, 0x80, 0x80, 0x0F, 0, 0, 0}));
  const auto values = open_values(section);
  EXPECT_EQ(values->value_count(), 0u);
  // An empty column reports 0 as its smallest value.
  EXPECT_EQ(values->smallest_value(), u128{0});
}

TEST(CompactSpace, gap_choice_cases) {
  struct Case {
    const char* name;
    std::vector<u128> values;
    std::vector<RangeMapping> ranges;
    std::uint8_t num_bits;
  };
  // The third field of each range is the code of its start. In "neighbours 3 apart" the single
  // range 100..103 takes codes 1..4, and 4 needs 3 bits. In "three values once" the codes run
  // 1..991, which needs 10 bits.
  const Case cases[] = {
      // The inner gaps save 6 and 2 bits on three values: not worth 36 bits.
      {"three values once", {10, 20, 1000}, {{10, 1000, 1}}, 10},
      // On a hundred values they pay.
      {"three values a hundred times", repeat({10, 20, 1000}, 34), {{10, 10, 1}, {20, 20, 2}, {1000, 1000, 3}}, 2},
      // Two values missing between neighbours never form a gap...
      {"neighbours 3 apart", repeat({100, 103}, 100), {{100, 103, 1}}, 3},
      // ...three do.
      {"neighbours 4 apart", repeat({100, 104}, 100), {{100, 100, 1}, {104, 104, 2}}, 2},
      {"one value", repeat({77}, 5), {{77, 77, 1}}, 1},
      // No edge gaps; the inner gap must go, whatever it costs.
      {"both extremes", {0, kMaxU128}, {{0, 0, 1}, {kMaxU128, kMaxU128, 2}}, 2},
  };
  for (const Case& c : cases) {
    // The trained layout is checked first, then the serialized section must give back every value
    // at its index.
    const auto compressor = CompactSpaceCompressor::train(c.values);
    EXPECT_EQ(compressor.space().ranges(), c.ranges) << c.name;
    EXPECT_EQ(compressor.num_bits(), c.num_bits) << c.name;
    const auto values = open_values(section_of(c.values));
    ASSERT_EQ(values->value_count(), c.values.size()) << c.name;
    for (std::uint32_t i = 0; i < c.values.size(); ++i) {
      ASSERT_EQ(values->get_val(i), c.values[i]) << c.name << " " << i;
    }
  }
  // Inside the single range {10, 1000, 1}, a value's code is value - start + first code: 1000 - 10
  // + 1 = 991.
  EXPECT_EQ(CompactSpaceCompressor::train(std::vector<u128>{10, 20, 1000}).space().u128_to_compact(1000), 991u);
}

// Each range start is stored as its distance from the previous range's end: 10 from zero, 20 - 10
// = 10, and 1000 - 20 = 980.
TEST(CompactSpace, footer_stores_gaps_from_previous_end) {
  const Bytes section = section_of(repeat({10, 20, 1000}, 34));
  // ... num_bits 02, three ranges, (10, 0), (10, 0), (980, 0), footer length.
  const Bytes tail(section.end() - 4 - 1 - 1 - 2 - 2 - 3, section.end() - 4);
  EXPECT_EQ(tail, (Bytes{0x02, 0x83, 0x8A, 0x80, 0x8A, 0x80, 0x54, 0x87, 0x80}));
}

TEST(CompactSpace, ipv4_neighbours_get_adjacent_codes) {
  const u128 loopback = ip_bytes_to_u128({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  const u128 mapped = v4_mapped(10, 0, 0, 1);
  EXPECT_EQ(u128_to_ip_bytes(mapped)[11], 0xFF);
  EXPECT_EQ(loopback, 1u);
  const std::vector<u128> values = {mapped, loopback};
  const auto compressor = CompactSpaceCompressor::train(values);
  EXPECT_EQ(compressor.num_bits(), 2);
  const auto codes = open_codes(section_of(values));
  EXPECT_EQ(codes->get_val(0), 2u);
  EXPECT_EQ(codes->get_val(1), 1u);
  EXPECT_EQ(codes->smallest_value(), 1u);
  EXPECT_EQ(codes->largest_value(), 2u);
  const auto addrs = open_values(section_of(values));
  EXPECT_EQ(addrs->get_val(0), mapped);
  EXPECT_EQ(addrs->largest_value(), mapped);
  EXPECT_EQ(addrs->smallest_value(), loopback);
}

TEST(CompactSpace, range_queries_over_gaps) {
  const std::vector<u128> values = repeat({10, 20, 1000}, 34);
  const auto addrs = open_values(section_of(values));
  struct Case {
    u128 lo;
    u128 hi;
    std::vector<std::uint32_t> first_hits;  // among indexes 0..5
  };
  const Case cases[] = {
      {11, 19, {}},          // both ends in one gap
      {2000, kMaxU128, {}},      // above everything
      {0, 5, {}},            // below everything
      {15, 20, {1, 4}},      // lower end in a gap, upper in a range
      {10, 999, {0, 1, 3, 4}},
      {0, kMaxU128, {0, 1, 2, 3, 4, 5}},
      {20, 10, {}},          // inverted
  };
  for (const Case& c : cases) {
    std::vector<std::uint32_t> hits;
    // Scans rows from 0 up to, not including, 6 and appends each row whose value lies in [lo, hi],
    // both ends inclusive. For {15, 20}, only the 20s at rows 1 and 4 match.
    addrs->indexes_with_value_in(c.lo, c.hi, 0, 6, hits);
    EXPECT_EQ(hits, c.first_hits) << static_cast<std::uint64_t>(c.lo) << ".." << static_cast<std::uint64_t>(c.hi);
  }
}

TEST(CompactSpace, round_trips_random_clustered_values) {
  // Fixed seed, so every run checks the same columns.
  std::mt19937_64 rng(42);
  for (int round = 0; round < 30; ++round) {
    // A few clusters anywhere in the space, values repeated.
    std::vector<u128> centres;
    for (int c = 0, n = 1 + static_cast<int>(rng() % 6); c < n; ++c) {
      // The right shift by 0..127 bits spreads the centres over every magnitude.
      centres.push_back((static_cast<u128>(rng()) << 64 | rng()) >> (rng() % 128));
    }
    // Adding an offset of 4 or more to kMaxU128 - 3 wraps modulo 2^128, so these rounds also put
    // values at both ends of the space.
    if (round % 5 == 0) centres.push_back(kMaxU128 - 3);
    if (round % 7 == 0) centres.push_back(0);
    std::vector<u128> values;
    for (int i = 0, n = static_cast<int>(rng() % 400); i < n; ++i) {
      values.push_back(centres[rng() % centres.size()] + rng() % 50);
    }
    const Bytes section = section_of(values);
    const auto addrs = open_values(section);
    const auto codes = open_codes(section);
    ASSERT_EQ(addrs->value_count(), values.size());
    for (std::uint32_t i = 0; i < values.size(); ++i) {
      ASSERT_EQ(addrs->get_val(i), values[i]);
      if (i > 0) {
        // Codes must keep the strict order of neighbouring values; equal values must get equal
        // codes.
        ASSERT_EQ(values[i - 1] < values[i], codes->get_val(i - 1) < codes->get_val(i));
      }
    }
    if (!values.empty()) {
      EXPECT_EQ(addrs->smallest_value(), *std::min_element(values.begin(), values.end()));
      EXPECT_EQ(addrs->largest_value(), *std::max_element(values.begin(), values.end()));
    }
    for (int q = 0; q < 20 && !values.empty(); ++q) {
      // Bounds are moved by -3..3 so that they land inside gaps and just past range ends; the swap
      // restores lo <= hi.
      u128 lo = values[rng() % values.size()] + rng() % 7 - 3;
      u128 hi = values[rng() % values.size()] + rng() % 7 - 3;
      if (hi < lo) std::swap(lo, hi);
      const auto from = static_cast<std::uint32_t>(rng() % values.size());
      // `to` can pass the row count by up to count + 9; the expected hits stop at the count, so
      // the reader must clamp too.
      const std::uint32_t to = from + static_cast<std::uint32_t>(rng() % (values.size() + 10));
      std::vector<std::uint32_t> expected;
      for (std::uint32_t i = from; i < std::min<std::size_t>(to, values.size()); ++i) {
        if (lo <= values[i] && values[i] <= hi) expected.push_back(i);
      }
      std::vector<std::uint32_t> hits;
      addrs->indexes_with_value_in(lo, hi, from, to, hits);
      ASSERT_EQ(hits, expected);
    }
  }
}

// Here queries run over codes: 2 and 3 are the codes of 20 and 1000, so the hits are rows 1, 2, 4
// and 5. The inverted bounds (3, 2) match nothing.
TEST(CompactSpace, code_view_range_follows_values) {
  const std::vector<u128> values = repeat({10, 20, 1000}, 34);
  const auto codes = open_codes(section_of(values));
  std::vector<std::uint32_t> hits;
  codes->indexes_with_value_in(2, 3, 0, 6, hits);
  EXPECT_EQ(hits, (std::vector<std::uint32_t>{1, 2, 4, 5}));
  hits.clear();
  codes->indexes_with_value_in(3, 2, 0, 6, hits);
  EXPECT_TRUE(hits.empty());
}

// The compressor is trained on 10 and 1000 only, so 5 falls below every range and the write must
// fail.
TEST(CompactSpace, writing_other_values_than_trained_fails) {
  const auto compressor = CompactSpaceCompressor::train(std::vector<u128>{10, 1000});
  Bytes out;
  VectorSink vs{&out};
  ColumnSinkOf sink(vs);
  auto r = compressor.write(std::vector<u128>{10, 5}, sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(r.error().display(), "Could not convert value to compact_space. This is a bug.");
}

TEST(CompactSpace, corrupt_headers_and_bodies_answer_errors) {
  struct Case {
    const char* name;
    Bytes section;
    IoErrorKind kind;
    const char* message;
  };
  const Bytes good = section_of(repeat({10, 20, 1000}, 34));
  // The byte at size - 4 is the first of the four trailing footer-length bytes; 0xF0 makes the
  // footer claim more bytes than the body has.
  Bytes long_footer = good;
  long_footer[long_footer.size() - 4] = 0xF0;
  Bytes wide = section_of({});
  // The offsets are positions in the empty section's fixed layout shown in no_values_golden_bytes.
  wide[2 + 8 + 3] = 33;  // num_bits
  Bytes many_ranges = section_of({});
  many_ranges[2 + 8 + 4] = 0x85;
  Bytes short_codes = good;
  // Removing a byte near the front leaves the packed codes one byte short of what the row count
  // needs.
  short_codes.erase(short_codes.begin() + 3);
  const Case cases[] = {
      {"codec byte 2", {0x81, 0x02}, IoErrorKind::InvalidData, "Unknown code `2.`"},
      {"codec byte missing", {0x81}, IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"count unterminated", {0x01}, IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"},
      {"body under 4 bytes", {0x80, 0x01, 0x00}, IoErrorKind::InvalidData, "Compact space body shorter than its footer length"},
      {"footer longer than body", long_footer, IoErrorKind::InvalidData, "Compact space footer longer than its body"},
      {"footer under 8 bytes", {0x80, 0x01, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0}, IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"vint runs past the footer", {0x80, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 9, 0, 0, 0}, IoErrorKind::InvalidData,
       "Reach end of buffer while reading VInt"},
      {"width missing", {0x80, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x80, 0x80, 11, 0, 0, 0}, IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"width above 32", wide, IoErrorKind::InvalidData, "Invalid bit width"},
      {"more ranges than footer", many_ranges, IoErrorKind::InvalidData, "Compact space ranges do not fit its footer"},
      {"codes shorter than count", short_codes, IoErrorKind::InvalidData, "Packed data shorter than its row count"},
  };
  for (const Case& c : cases) {
    // A header error is carried into the same result as a body error, so each case gives one
    // expected kind and message, whichever stage rejects it.
    auto body = skip_compact_space_header(OwnedBytes(c.section));
    std::expected<std::shared_ptr<const ColumnValues<u128>>, IoError> opened =
        body ? open_compact_space_values(*body) : std::unexpected(body.error());
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().kind(), c.kind) << c.name;
    EXPECT_EQ(opened.error().display(), c.message) << c.name;
  }
}

// Every prefix of a valid section must either be refused at some stage or open and then read every
// value it claims to hold.
TEST(CompactSpace, every_truncation_opens_or_fails_cleanly) {
  const Bytes good = section_of(repeat({10, 20, 1000, kMaxU128 - 1}, 10));
  for (std::size_t len = 0; len < good.size(); ++len) {
    const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len));
    auto body = skip_compact_space_header(OwnedBytes(cut));
    if (!body) continue;
    auto values = open_compact_space_values(*body);
    if (!values) continue;
    for (std::uint32_t i = 0; i < (*values)->value_count(); ++i) (void)(*values)->get_val(i);
  }
}

}  // namespace
}  // namespace sorvik
