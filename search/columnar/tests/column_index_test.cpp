/*
 * Checks the optional index byte form and lookups, as laid out in optional_index.h, and the column
 * index built on it. The writer output is compared with fixed bytes, and opened indexes are
 * checked lookup by lookup against the row set they were written from. The tests cover the dense
 * and sparse block forms, blocks that are not stored, corrupt and truncated inputs, and mangled
 * block content. For column indexes the tests check the leading cardinality code. They then check
 * the Full, Empty and Optional ranges and both multivalued layouts, the newer one with an optional
 * part and trailing length and the older one indexing offsets by row.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "search/columnar/column_index.h"
#include "search/columnar/optional_index.h"

namespace sorvik {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Goes through the templated overload, which wraps the VectorSink for the ColumnSink writer.
Bytes optional_bytes(const std::vector<std::uint32_t>& rows, std::uint32_t num_rows) {
  Bytes out;
  VectorSink sink{&out};
  EXPECT_TRUE(serialize_optional_index(std::span<const std::uint32_t>(rows), num_rows, sink));
  return out;
}

OptionalIndex open_optional(const Bytes& bytes) {
  auto r = OptionalIndex::open(OwnedBytes(bytes));
  if (!r) ADD_FAILURE() << r.error().display();
  return std::move(*r);
}

// Also checks that the returned length equals the number of bytes appended.
Bytes column_index_bytes(const SerializableColumnIndex& index) {
  Bytes out;
  VectorSink sink{&out};
  auto len = serialize_column_index(index, sink);
  EXPECT_TRUE(len);
  EXPECT_EQ(len.value_or(0), out.size());
  return out;
}

// Version 2 is the default; in these tests, version 1 changes only how multivalued sections are
// read.
ColumnIndex open_index(const Bytes& bytes, std::uint32_t version = 2) {
  auto r = open_column_index(OwnedBytes(bytes), version);
  if (!r) ADD_FAILURE() << r.error().display();
  return std::move(*r);
}

// A little-endian u16, the byte order of every u16 field in the optional index.
std::uint16_t u16_at(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }

// Gives from, from + step and so on below to; empty when from >= to.
std::vector<std::uint32_t> range_rows(std::uint32_t from, std::uint32_t to, std::uint32_t step = 1) {
  std::vector<std::uint32_t> rows;
  for (std::uint32_t r = from; r < to; r += step) rows.push_back(r);
  return rows;
}

// Every lookup of the index against the row set it was written from.
void expect_matches_model(const OptionalIndex& index, const std::vector<std::uint32_t>& rows, std::uint32_t num_rows) {
  // Walks every row with a running count, so that contains, rank and rank_if_exists are each
  // checked against a simple model. Rows past num_rows, a full iteration, and select_batch over
  // ranks 0 to n - 1 must each give back the rows themselves.
  ASSERT_EQ(index.num_rows(), num_rows);
  ASSERT_EQ(index.num_non_null_rows(), rows.size());
  std::vector<bool> present(num_rows, false);
  for (auto r : rows) present[r] = true;
  std::uint32_t rank = 0;
  for (std::uint32_t row = 0; row < num_rows; ++row) {
    ASSERT_EQ(index.contains(row), present[row]) << row;
    ASSERT_EQ(index.rank(row), rank) << row;
    ASSERT_EQ(index.rank_if_exists(row), present[row] ? std::optional(rank) : std::nullopt) << row;
    if (present[row]) ++rank;
  }
  // Probes at num_rows, one past and a whole block past; the last probe can wrap past 2^32.
  for (std::uint32_t beyond : {num_rows, num_rows + 1, num_rows + 65536}) {
    if (beyond < num_rows) continue;  // wrapped
    EXPECT_FALSE(index.contains(beyond));
    EXPECT_EQ(index.rank(beyond), rows.size());
  }
  std::vector<std::uint32_t> walked;
  auto it = index.iter_rows();
  EXPECT_EQ(it.remaining(), rows.size());
  while (auto r = it.next()) walked.push_back(*r);
  ASSERT_EQ(walked, rows);
  // Ranks ascending, as select_batch requires.
  std::vector<std::uint32_t> ranks = range_rows(0, static_cast<std::uint32_t>(rows.size()));
  index.select_batch(ranks);
  ASSERT_EQ(ranks, rows);
}

TEST(OptionalIndex, golden_bytes) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> rows;
    std::uint32_t num_rows;
    Bytes bytes;
  };
  // Each byte list must be what the writer emits and must then open to the same rows. The cases
  // with no value are the VInt and two zero bytes, and the two-sparse-rows case is the header's
  // example.
  const Case cases[] = {
      {"no rows", {}, 0, {0x80, 0x00, 0x00}},
      {"no value among rows", {}, 1000, {0x68, 0x87, 0x00, 0x00}},
      {"two sparse rows", {3, 7}, 100, {0xE4, 0x03, 0x00, 0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00}},
      {"two sparse blocks",
       {0, 65536},
       65537,
       {0x01, 0x00, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(optional_bytes(c.rows, c.num_rows), c.bytes) << c.name;
    expect_matches_model(open_optional(c.bytes), c.rows, c.num_rows);
  }
}

TEST(OptionalIndex, block_form_follows_row_count) {
  // Sparse up to 5,119 rows in a block, dense (1,024 ten-byte mini-blocks)
  // from 5,120 on, where both take 10,240 bytes.
  const Bytes sparse = optional_bytes(range_rows(0, 5119), 70000);
  const Bytes dense = optional_bytes(range_rows(0, 5120), 70000);
  const std::size_t head = 3;  // VInt of 70,000
  EXPECT_EQ(sparse.size(), head + 10238 + 4 + 2);
  EXPECT_EQ(dense.size(), head + 10240 + 4 + 2);
  // The last sparse offset, row 5,118, sits at 2 × 5,118 bytes past the head.
  EXPECT_EQ(u16_at(sparse, head + 2 * 5118), 5118);
  // Mini-block 1 of the dense block: all 64 bits, 64 rows before it.
  EXPECT_EQ(u16_at(dense, head + 10 + 8), 64);
  expect_matches_model(open_optional(sparse), range_rows(0, 5119), 70000);
  expect_matches_model(open_optional(dense), range_rows(0, 5120), 70000);
}

TEST(OptionalIndex, dense_block_pads_to_1024_mini_blocks_with_its_total) {
  // 5,120 rows fill mini-blocks 0 to 79; the 944 after them are zero words
  // carrying the block's total.
  const auto rows = range_rows(0, 5120);
  const Bytes b = optional_bytes(rows, 65536);
  const std::size_t head = 3;
  // Mini-block j starts 10 j bytes into the block, with its 8 bit-set bytes first and its u16
  // count at 10 j + 8. 5,120 / 64 = 80 full mini-blocks precede the padding.
  for (std::uint32_t j = 80; j < 1024; ++j) {
    ASSERT_EQ(u16_at(b, head + 10 * j + 8), 5120) << j;
    for (int k = 0; k < 8; ++k) ASSERT_EQ(b[head + 10 * j + k], 0) << j;
  }
  // A whole block: meta stores 65,535, the last mini-block counts 65,472.
  const Bytes whole = optional_bytes(range_rows(0, 65536), 65536);
  // 1,023 full mini-blocks of 64 rows precede the last one, giving 65,472.
  EXPECT_EQ(u16_at(whole, head + 10 * 1023 + 8), 65472);
  // Just before the 2-byte count sits the meta: its low u16 is block id 0 and its high u16 is rows
  // - 1. That is 65,535 here, since 65,536 would not fit 16 bits.
  EXPECT_EQ(u16_at(whole, whole.size() - 6), 0);
  EXPECT_EQ(u16_at(whole, whole.size() - 4), 65535);
  expect_matches_model(open_optional(whole), range_rows(0, 65536), 65536);
}

TEST(OptionalIndex, absent_blocks_keep_running_ranks) {
  // Row 70,000 lies in block 1 and 200,000 in block 3 (200,000 >> 16); blocks 0 and 2 are not
  // stored, but ranks must still run across them.
  const std::vector<std::uint32_t> rows = {70000, 200000};
  const OptionalIndex index = open_optional(optional_bytes(rows, 300000));
  // Only row 70,000 lies below 150,000.
  EXPECT_EQ(index.rank(150000), 1u);
  EXPECT_EQ(index.rank_if_exists(70001), std::nullopt);
  EXPECT_EQ(index.rank_if_exists(200000), std::optional<std::uint32_t>(1));
  SelectCursor cursor = index.select_cursor();
  EXPECT_EQ(cursor.select(1), 200000u);
  // Rows of the last block beyond num_rows hold nothing.
  EXPECT_FALSE(index.contains(299999 + 1));
  expect_matches_model(index, rows, 300000);
}

TEST(OptionalIndex, iter_rows_adds_offset_and_honours_rank_window) {
  const std::vector<std::uint32_t> rows = {1, 5, 70000, 70001};
  const OptionalIndex index = open_optional(optional_bytes(rows, 80000));
  // Ranks 1 and 2 are rows 5 and 70,000, which the offset turns into 1,005 and 71,000.
  auto it = index.iter_rows(1, 3, 1000);
  EXPECT_EQ(it.remaining(), 2u);
  EXPECT_EQ(it.next(), std::optional<std::uint32_t>(1005));
  EXPECT_EQ(it.next(), std::optional<std::uint32_t>(71000));
  EXPECT_EQ(it.next(), std::nullopt);
}

TEST(OptionalIndex, round_trips_random_row_sets) {
  std::mt19937 rng(20261214);
  // Densities per block: none, sparse, just below and at the dense
  // threshold, dense, full; row counts on and around block boundaries.
  const std::uint32_t row_counts[] = {1, 64, 65535, 65536, 65537, 3 * 65536 + 17};
  // Densities are per-row chances, so the two threshold values put a block's expected row count
  // near 5,119 and 5,120, on either side of the dense cutoff.
  const double densities[] = {0.0, 0.001, 5119.0 / 65536, 5120.0 / 65536, 0.5, 0.97, 1.0};
  for (std::uint32_t num_rows : row_counts) {
    for (double density : densities) {
      std::bernoulli_distribution has(density);
      std::vector<std::uint32_t> rows;
      for (std::uint32_t r = 0; r < num_rows; ++r) {
        if (has(rng)) rows.push_back(r);
      }
      SCOPED_TRACE(::testing::Message() << "rows " << num_rows << " density " << density);
      expect_matches_model(open_optional(optional_bytes(rows, num_rows)), rows, num_rows);
    }
  }
  // Mixed blocks: a dense block, a sparse one, an empty one, one exactly at
  // the threshold.
  std::vector<std::uint32_t> rows = range_rows(0, 65536, 3);
  for (auto r : range_rows(65536, 2 * 65536, 977)) rows.push_back(r);
  for (auto r : range_rows(3 * 65536, 3 * 65536 + 5120)) rows.push_back(r);
  expect_matches_model(open_optional(optional_bytes(rows, 4 * 65536)), rows, 4 * 65536);
}

TEST(OptionalIndex, corrupt_bytes_answer_errors) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;
  };
  // Each case trips one check of open and must fail as InvalidData with exactly its message.
  const Case cases[] = {
      {"shorter than the count", {0x80}, "Optional index shorter than its block count"},
      {"row count unterminated", {0x01, 0x00, 0x00}, "Reach end of buffer while reading VInt"},
      {"row count above 32 bits", {0x00, 0x00, 0x00, 0x00, 0x00, 0x81, 0x00, 0x00},
       "Optional index row count above 32 bits"},
      {"table longer than bytes", {0xE4, 0x00, 0x00, 0x01, 0x00}, "Optional index block table longer than its bytes"},
      {"block data shorter than table",
       {0xE4, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00},
       "Optional index block data shorter than its block table"},
      {"block beyond row count",
       {0xE4, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00},
       "Optional index block beyond its row count"},
      {"more rows than the block has",
       {0x82, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00},
       "Optional index block holds more rows than it has"},
      {"blocks out of order",
       {0x01, 0x00, 0x84, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00},
       "Optional index blocks out of order"},
  };
  for (const Case& c : cases) {
    auto r = OptionalIndex::open(OwnedBytes(c.bytes));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData) << c.name;
    EXPECT_EQ(r.error().display(), c.message) << c.name;
  }
}

TEST(OptionalIndex, mangled_blocks_keep_lookups_inside_the_bytes) {
  // Dense and sparse blocks whose content disagrees with their metas: any
  // answer is acceptable, reading outside the bytes is not (the sanitizer
  // build checks).
  std::vector<std::uint32_t> rows = range_rows(0, 65536, 2);
  for (auto r : range_rows(65536, 65536 + 300, 7)) rows.push_back(r);
  const Bytes good = optional_bytes(rows, 2 * 65536);
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    Bytes bad = good;
    // Random bytes land only between the 3-byte head and the last 10 bytes, which are two 4-byte
    // metas and the count. The metas therefore stay intact, open must still succeed, and only
    // block content is mangled.
    for (int k = 0; k < 200; ++k) bad[3 + rng() % (bad.size() - 3 - 10)] = static_cast<std::uint8_t>(rng());
    auto index = OptionalIndex::open(OwnedBytes(bad));
    ASSERT_TRUE(index);
    for (std::uint32_t row = 0; row < 2 * 65536; row += 13) {
      (void)index->rank(row);
      if (auto rank = index->rank_if_exists(row)) {
        // A corrupt block may give wrong ranks, but never one at or past num_non_null_rows.
        ASSERT_LT(*rank, index->num_non_null_rows());
      }
    }
    auto it = index->iter_rows();
    while (auto row = it.next()) ASSERT_LT(*row, 2u * 65536);
  }
}

TEST(ColumnIndex, opens_by_cardinality_byte) {
  // A lone 0 byte opens as Full, and the Full writer emits exactly that byte.
  EXPECT_EQ(open_index({0x00}).kind(), ColumnIndex::Kind::Full);
  EXPECT_EQ(column_index_bytes(SerializableColumnIndex::full()), Bytes{0x00});

  auto empty = open_column_index(OwnedBytes(Bytes{}), 2);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(empty.error().display(), "Failed to deserialize column index. Empty buffer.");

  // Codes 3, 4 and 255 are rejected, while 0, 1 and 2 are the codes the other tests write.
  for (std::uint8_t code : {3, 4, 255}) {
    auto r = open_column_index(OwnedBytes(Bytes{code}), 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(r.error().display(), "Invalid data");
  }
}

TEST(ColumnIndex, full_and_empty_ranges) {
  const ColumnIndex full = ColumnIndex::full();
  // A Full index maps row r to value r for any row, even a million.
  EXPECT_EQ(full.value_row_range(7), (ValueRange{7, 8}));
  EXPECT_EQ(full.value_row_range(1000000), (ValueRange{1000000, 1000001}));
  EXPECT_EQ(full.value_row_range_for_docs(2, 5), (ValueRange{2, 5}));
  EXPECT_TRUE(full.has_value(12));
  EXPECT_EQ(full.cardinality(), Cardinality::Full);

  const ColumnIndex empty = ColumnIndex::empty(10);
  EXPECT_EQ(empty.value_row_range(3), ValueRange{});
  EXPECT_FALSE(empty.has_value(3));
  EXPECT_EQ(empty.empty_num_rows(), 10u);
  // An Empty index reports Optional cardinality.
  EXPECT_EQ(empty.cardinality(), Cardinality::Optional);
}

TEST(ColumnIndex, optional_ranges) {
  const std::vector<std::uint32_t> rows = {3, 7};
  const Bytes b = column_index_bytes(SerializableColumnIndex::optional(rows, 100));
  // Code byte 1, then the optional index of the header's example.
  EXPECT_EQ(b, (Bytes{0x01, 0xE4, 0x03, 0x00, 0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00}));
  const ColumnIndex index = open_index(b);
  EXPECT_EQ(index.cardinality(), Cardinality::Optional);
  // Row 7 has rank 1, so its single value is value 1; row 4 holds none.
  EXPECT_EQ(index.value_row_range(7), (ValueRange{1, 2}));
  EXPECT_EQ(index.value_row_range(4), ValueRange{});
  EXPECT_EQ(index.value_row_range_for_docs(0, 100), (ValueRange{0, 2}));
  // Rows 4 to 7 contain only row 7 among the valued rows.
  EXPECT_EQ(index.value_row_range_for_docs(4, 8), (ValueRange{1, 2}));
  EXPECT_EQ(index.num_values_in_row(3), 1u);
  EXPECT_EQ(index.num_values_in_row(4), 0u);
}

// Rows 0 (2 values), 1 (none), 2 (3 values).
struct MultiFixture {
  std::vector<std::uint32_t> rows = {0, 2};
  std::vector<std::uint32_t> starts = {0, 2, 5};
};

void expect_three_row_multivalued(const ColumnIndex& index, bool has_optional) {
  ASSERT_EQ(index.kind(), ColumnIndex::Kind::Multivalued);
  EXPECT_EQ(index.as_multivalued().optional_index().has_value(), has_optional);
  EXPECT_EQ(index.value_row_range(0), (ValueRange{0, 2}));
  EXPECT_TRUE(index.value_row_range(1).empty());
  EXPECT_EQ(index.value_row_range(2), (ValueRange{2, 5}));
  EXPECT_TRUE(index.value_row_range(3).empty());
  // Rows 1 and 2, where row 1 holds nothing, so only row 2's values 2 to 5.
  EXPECT_EQ(index.value_row_range_for_docs(1, 3), (ValueRange{2, 5}));
  EXPECT_EQ(index.value_row_range_for_docs(0, 3), (ValueRange{0, 5}));
  EXPECT_FALSE(index.has_value(1));
  EXPECT_TRUE(index.has_value(2));
  EXPECT_EQ(index.num_values_in_row(2), 3u);
  // Value indexes are rewritten into their rows, scanning from the given row; values 0 and 1 both
  // belong to row 0, which the expected result lists once.
  std::vector<std::uint32_t> values = {0, 1, 3};
  index.as_multivalued().select_batch_in_place(0, values);
  EXPECT_EQ(values, (std::vector<std::uint32_t>{0, 2}));
  values = {3, 4};
  // Starting at row 1, values 3 and 4 both belong to row 2.
  index.as_multivalued().select_batch_in_place(1, values);
  EXPECT_EQ(values, (std::vector<std::uint32_t>{2}));
}

TEST(ColumnIndex, multivalued_format_2) {
  MultiFixture f;
  const Bytes b = column_index_bytes(SerializableColumnIndex::multivalued(f.rows, 3, f.starts));
  // Code 2 comes first, then the optional index of the valued rows, then the start offsets over
  // those rows and a trailing u32 LE length of the optional part.
  EXPECT_EQ(b[0], 2);
  // The optional part: 83 | 00 00 02 00 | 00 00 01 00 | 01 00, then its
  // length at the very end.
  const Bytes optional_part(b.begin() + 1, b.begin() + 12);
  EXPECT_EQ(optional_part, optional_bytes(f.rows, 3));
  EXPECT_EQ((Bytes(b.end() - 4, b.end())), (Bytes{11, 0, 0, 0}));
  expect_three_row_multivalued(open_index(b), true);
}

TEST(ColumnIndex, multivalued_format_1_reads_offsets_by_row) {
  const std::vector<std::uint32_t> starts = {0, 2, 2, 5};
  // The older layout is code 2 followed by offsets by row, empty rows included, with no optional
  // part.
  Bytes b{0x02};
  VectorSink sink{&b};
  ASSERT_TRUE(serialize_column_best_codec(ColumnValueList(starts), kStartOffsetCodecs, sink));
  const ColumnIndex index = open_index(b, 1);
  expect_three_row_multivalued(index, false);
  // The empty range of row 1 sits at its offset.
  EXPECT_EQ(index.value_row_range(1), (ValueRange{2, 2}));
}

TEST(ColumnIndex, multivalued_with_every_row_keeps_optional_part) {
  const auto rows = range_rows(0, 1000);
  std::vector<std::uint32_t> starts = range_rows(0, 1001);
  // Even with every row holding a value, the newer layout keeps its optional part.
  const Bytes b = column_index_bytes(SerializableColumnIndex::multivalued(rows, 1000, starts));
  const ColumnIndex index = open_index(b);
  ASSERT_TRUE(index.as_multivalued().optional_index());
  EXPECT_EQ(index.as_multivalued().optional_index()->num_non_null_rows(), 1000u);
  EXPECT_EQ(index.value_row_range(999), (ValueRange{999, 1000}));
}

TEST(ColumnIndex, multivalued_round_trips_random_rows) {
  std::mt19937 rng(99);
  for (std::uint32_t num_rows : {0u, 1u, 100u, 65536u, 70001u}) {
    std::vector<std::uint32_t> counts(num_rows);
    std::geometric_distribution<std::uint32_t> count(0.6);
    // About a third of the rows are forced empty; the geometric count can itself be zero.
    for (auto& c : counts) c = rng() % 3 == 0 ? 0 : count(rng);
    std::vector<std::uint32_t> rows;
    std::vector<std::uint32_t> starts = {0};
    for (std::uint32_t r = 0; r < num_rows; ++r) {
      if (counts[r] == 0) continue;
      rows.push_back(r);
      starts.push_back(starts.back() + counts[r]);
    }
    const ColumnIndex index = open_index(column_index_bytes(SerializableColumnIndex::multivalued(rows, num_rows, starts)));
    std::uint32_t at = 0;
    for (std::uint32_t r = 0; r < num_rows; ++r) {
      const ValueRange range = index.value_row_range(r);
      ASSERT_EQ(range.size(), counts[r]) << r;
      // Only valued rows' starts are checked, since an empty row's range start is not pinned down.
      if (counts[r] != 0) {
        ASSERT_EQ(range.start, at) << r;
      }
      at += counts[r];
    }
    if (num_rows > 0) {
      EXPECT_EQ(index.value_row_range_for_docs(0, num_rows), (ValueRange{0, at}));
    }
    // Every value back to its row, in both formats (the older one indexes
    // offsets by row, empty rows included).
    std::vector<std::uint32_t> by_row = {0};
    for (auto c : counts) by_row.push_back(by_row.back() + c);
    Bytes v1{0x02};
    VectorSink sink{&v1};
    ASSERT_TRUE(serialize_column_best_codec(ColumnValueList(by_row), kStartOffsetCodecs, sink));
    // The newer index and the older bytes of the same counts must both map values back to rows.
    for (const ColumnIndex& opened : {index, open_index(v1, 1)}) {
      // Every value from 0 to at - 1 maps to its row, and each row appears once, giving the valued
      // rows.
      std::vector<std::uint32_t> values = range_rows(0, at);
      opened.as_multivalued().select_batch_in_place(0, values);
      EXPECT_EQ(values, rows);
      // From a later start row, a sparse pick of values.
      if (rows.size() > 2) {
        const std::uint32_t from_row = rows[rows.size() / 2];
        std::vector<std::uint32_t> picked;
        std::vector<std::uint32_t> owners;
        // v starts at from_row's first value and advances by each row's count, so picked takes the
        // first value of each valued row that is a multiple of 7. With one value per row, owners
        // has no duplicates.
        for (std::uint32_t r = from_row, v = opened.value_row_range(from_row).start; r < num_rows; ++r) {
          if (counts[r] != 0 && r % 7 == 0) {
            picked.push_back(v);
            owners.push_back(r);
          }
          v += counts[r];
        }
        opened.as_multivalued().select_batch_in_place(from_row, picked);
        EXPECT_EQ(picked, owners);
      }
    }
  }
}

TEST(ColumnIndex, corrupt_multivalued_sections_answer_errors) {
  MultiFixture f;
  const Bytes good = column_index_bytes(SerializableColumnIndex::multivalued(f.rows, 3, f.starts));
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;
  };
  Bytes long_len = good;
  // The low byte of the trailing u32 length becomes 0xFF, which points past the section.
  long_len[long_len.size() - 4] = 0xFF;
  // Offsets of one row too few: drop row 2 from the optional part but keep
  // three offsets.
  Bytes mismatch{0x02};
  {
    // Only row 0 of 3 is marked as valued, while f.starts holds offsets for two rows, so the two
    // disagree.
    const std::vector<std::uint32_t> one_row = {0};
    Bytes optional_part = optional_bytes(one_row, 3);
    mismatch.insert(mismatch.end(), optional_part.begin(), optional_part.end());
    VectorSink sink{&mismatch};
    ASSERT_TRUE(serialize_column_best_codec(ColumnValueList(f.starts), kStartOffsetCodecs, sink));
    // The trailing u32 LE length is the optional part's size (under 256 here) followed by three
    // zero bytes.
    mismatch.push_back(static_cast<std::uint8_t>(optional_part.size()));
    mismatch.insert(mismatch.end(), {0, 0, 0});
  }
  const Case cases[] = {
      {"shorter than its length", {0x02, 0x01, 0x00}, "Multivalued index shorter than its length field"},
      {"length beyond bytes", long_len, "Multivalued index length beyond its bytes"},
      {"offsets do not match rows", mismatch, "Multivalued index start offsets do not match its rows"},
  };
  for (const Case& c : cases) {
    auto r = open_column_index(OwnedBytes(c.bytes), 2);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.message) << c.name;
  }
}

TEST(ColumnIndex, every_truncation_of_valid_sections_opens_or_fails_cleanly) {
  MultiFixture f;
  std::vector<Bytes> sections = {
      column_index_bytes(SerializableColumnIndex::multivalued(f.rows, 3, f.starts)),
      column_index_bytes(SerializableColumnIndex::optional(range_rows(0, 70000, 2), 70000)),
  };
  for (const Bytes& full : sections) {
    // Every cut up to 64 bytes is tried, then every 97th, each shorter than the whole. Any cut
    // that still opens must answer lookups across the rows.
    for (std::size_t len = 0; len < full.size(); len += (len < 64 ? 1 : 97)) {
      const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len));
      auto r = open_column_index(OwnedBytes(cut), 2);
      if (!r) continue;
      for (std::uint32_t row = 0; row < 70000; row += 101) (void)r->value_row_range(row);
    }
  }
}

}  // namespace
}  // namespace sorvik
