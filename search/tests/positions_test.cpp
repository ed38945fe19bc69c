#include <gtest/gtest.h>

#include <random>

#include "search/src/postings/positions.h"
#include "search/tests/test_util.h"

namespace sorvik {
namespace {

using testing::VecWriter;

// The streams of the given terms, one after the other, with their ranges.
struct Written {
  std::vector<std::uint8_t> bytes;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
};

Written write_terms(const std::vector<std::vector<std::uint32_t>>& terms) {
  auto state = std::make_shared<VecWriter::State>();
  WriteHandle section(std::make_unique<VecWriter>(state));
  PositionSerializer serializer(section);
  Written out;
  for (const auto& values : terms) {
    const std::uint64_t start = serializer.written_bytes();
    // Fed in uneven pieces, as documents hand them over.
    for (std::size_t i = 0; i < values.size(); i += 1 + i % 7) {
      serializer.write_all(std::span(values).subspan(i, std::min<std::size_t>(1 + i % 7, values.size() - i)));
    }
    EXPECT_TRUE(serializer.close_term());
    out.ranges.emplace_back(start, serializer.written_bytes());
  }
  EXPECT_TRUE(section.flush());
  out.bytes = state->bytes;
  return out;
}

PositionReader open_term(const Written& w, std::size_t term) {
  const auto [start, end] = w.ranges[term];
  std::vector<std::uint8_t> stream(w.bytes.begin() + start, w.bytes.begin() + end);
  auto reader = PositionReader::open(OwnedBytes(std::move(stream)));
  EXPECT_TRUE(reader) << reader.error().display();
  return std::move(*reader);
}

TEST(Positions, golden_streams) {
  std::vector<std::uint32_t> full(128, 1);
  const Written w = write_terms({{5, 4, 1}, full});
  // Three values: no full block, three tail VInts.
  EXPECT_EQ(std::vector(w.bytes.begin(), w.bytes.begin() + 4), (std::vector<std::uint8_t>{0x80, 0x85, 0x84, 0x81}));
  // 128 ones: one block of width 1 (16 bytes, all bits set), no tail.
  std::vector<std::uint8_t> expected = {0x81, 0x01};
  expected.insert(expected.end(), 16, 0xFF);
  EXPECT_EQ(std::vector(w.bytes.begin() + 4, w.bytes.end()), expected);
  EXPECT_EQ(w.ranges[1], (std::pair<std::uint64_t, std::uint64_t>{4, 22}));
}

TEST(Positions, reads_any_run_forward_and_after_a_rewind) {
  std::mt19937 rng(1);
  for (std::size_t len : {0, 1, 127, 128, 129, 300, 1000}) {
    std::vector<std::uint32_t> values(len);
    for (auto& v : values) v = rng() % (rng() % 2 ? 10 : 100000);
    const Written w = write_terms({{9, 9}, values, {1}});
    PositionReader reader = open_term(w, 1);
    // Forward in documents of varying frequencies, then backwards.
    std::vector<std::pair<std::uint64_t, std::size_t>> reads;
    for (std::uint64_t i = 0; i < len;) {
      const std::size_t n = std::min<std::size_t>(1 + rng() % 200, len - i);
      reads.emplace_back(i, n);
      i += n;
    }
    for (std::size_t k = reads.size(); k-- > 0;) reads.push_back(reads[k]);
    for (const auto& [start, n] : reads) {
      std::vector<std::uint32_t> out(n);
      ASSERT_TRUE(reader.read(start, out)) << len << " at " << start;
      ASSERT_EQ(out, std::vector(values.begin() + start, values.begin() + start + n)) << len << " at " << start;
    }
  }
}

TEST(Positions, a_document_across_two_blocks) {
  std::vector<std::uint32_t> values(256);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint32_t>(i % 13);
  for (std::size_t total : {130u, 256u}) {  // next block from the tail, then a full one
    const Written w = write_terms({std::vector(values.begin(), values.begin() + total)});
    PositionReader reader = open_term(w, 0);
    std::vector<std::uint32_t> out(4);
    ASSERT_TRUE(reader.read(126, out));
    EXPECT_EQ(out, std::vector(values.begin() + 126, values.begin() + 130));
  }
}

TEST(Positions, append_positions_adds_the_offset_and_running_sums) {
  const Written w = write_terms({{5, 4, 1, 0, 3, 2}});
  PositionReader reader = open_term(w, 0);
  std::vector<std::uint32_t> out = {99};
  ASSERT_TRUE(append_positions(reader, 0, 3, 100, out));
  EXPECT_EQ(out, (std::vector<std::uint32_t>{99, 105, 109, 110}));
  ASSERT_TRUE(append_positions(reader, 3, 3, 10, out));
  ASSERT_TRUE(append_positions(reader, 3, 3, 10, out));
  EXPECT_EQ(out, (std::vector<std::uint32_t>{99, 105, 109, 110, 10, 13, 15, 10, 13, 15}));
  EXPECT_FALSE(append_positions(reader, 4, 3, 0, out));
  EXPECT_EQ(out.size(), 10u);
}

// The frequency comes from the postings file, the values from the
// positions file: a damaged frequency must not size the output before the
// stream has been asked whether it holds that many values.
TEST(Positions, frequency_beyond_what_the_stream_holds_is_refused_before_allocating) {
  const Written w = write_terms({{5, 4, 1}});
  PositionReader reader = open_term(w, 0);
  std::vector<std::uint32_t> out = {1};
  for (const std::uint32_t freq : {0xFFFF'FFFFu, 0x4000'0000u, 4u}) {
    auto r = append_positions(reader, 0, freq, 0, out);
    ASSERT_FALSE(r) << freq;
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(out, std::vector<std::uint32_t>{1});
  }
  EXPECT_FALSE(append_positions(reader, 0xFFFF'FFFF'FFFF'FFF0u, 0xFFFFu, 0, out));
  ASSERT_TRUE(append_positions(reader, 0, 3, 0, out));
  EXPECT_EQ(out, (std::vector<std::uint32_t>{1, 5, 9, 10}));
  // With that block decoded, the postings ask it first, before any bound:
  // a damaged start whose distance from the block and frequency add up
  // past 2^64 must not wrap back into it.
  for (const std::uint32_t freq : {16u, 17u, 18u}) {
    EXPECT_FALSE(reader.append_running_sums_if_loaded(0xFFFF'FFFF'FFFF'FFF0u, freq, 0, out)) << freq;
    EXPECT_FALSE(append_positions(reader, 0xFFFF'FFFF'FFFF'FFF0u, freq, 0, out)) << freq;
  }
  EXPECT_EQ(out, (std::vector<std::uint32_t>{1, 5, 9, 10}));
}

TEST(Positions, damaged_streams_answer_errors) {
  std::vector<std::uint32_t> values(300, 7);
  const Written w = write_terms({values});
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::uint64_t index;
    std::size_t n;
  };
  std::vector<std::uint8_t> wide = w.bytes;
  wide[1] = 40;  // a width above 32
  std::vector<std::uint8_t> cut_block(w.bytes.begin(), w.bytes.begin() + 3 + 16 * 3 + 10);
  std::vector<std::uint8_t> cut_tail = w.bytes;
  cut_tail.back() = 0x07;  // the last VInt never ends
  const Case cases[] = {
      {"empty", {}, 0, 1},
      {"count runs off", {0x05}, 0, 1},
      {"more widths than bytes", {0x85, 1, 2}, 0, 1},
      {"width above 32", wide, 0, 1},
      {"block cut short", cut_block, 130, 1},
      {"tail cut short", cut_tail, 299, 1},
      {"beyond the stream", w.bytes, 299, 2},
      {"far beyond the stream", w.bytes, ~std::uint64_t{0} - 5, 3},
  };
  for (const Case& c : cases) {
    auto reader = PositionReader::open(OwnedBytes(c.bytes));
    if (!reader) {
      EXPECT_EQ(reader.error().kind(), IoErrorKind::InvalidData) << c.what;
      continue;
    }
    std::vector<std::uint32_t> out(c.n);
    auto r = reader->read(c.index, out);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData) << c.what;
  }
}

}  // namespace
}  // namespace sorvik
