/*
 * Tests the u64 column value sections: the stats header, exact division, the fixed-point line fit,
 * choosing the smallest codec, and reading every section back. The small helpers at the top feed
 * values to a stats collector or a codec estimator and then serialize. They either let
 * `serialize_column_best_codec` pick the codec, or write a chosen codec's byte followed by that
 * codec's body. Loaded sections are checked by `expect_reads_back` against the plain vector on
 * every access path. The last test builds damaged sections and checks the error kind and message
 * for each.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "search/columnar/column_stats.h"
#include "search/columnar/line.h"
#include "search/columnar/u64_codecs.h"

namespace sorvik {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Feeds every value to a `ColumnStatsCollector`; `section_with` and `estimate_of` pass this result
// to the estimator, so the header matches what the best-codec path would write.
ColumnStats collect(const std::vector<std::uint64_t>& values) {
  ColumnStatsCollector c;
  for (auto v : values) c.collect(v);
  return c.stats();
}

// Serializes through the best-codec path, which writes the chosen codec's byte first. A failure is
// recorded and leaves whatever bytes were already written.
Bytes section(const std::vector<std::uint64_t>& values, std::span<const CodecType> candidates = kColumnValueCodecs) {
  Bytes out;
  VectorSink sink{&out};
  EXPECT_TRUE(serialize_column_best_codec(values, candidates, sink));
  return out;
}

// A section written with one codec, as the choice would write it.
Bytes section_with(CodecType codec, const std::vector<std::uint64_t>& values) {
  auto e = make_codec_estimator(codec);
  for (auto v : values) e->collect(v);
  e->finalize();
  // The codec byte comes first, so the buffer has the same layout as a section from `section` and
  // loads with `load_u64_column_values`.
  Bytes out{static_cast<std::uint8_t>(codec)};
  VectorSink vs{&out};
  ColumnSinkOf sink(vs);
  EXPECT_TRUE(e->serialize(collect(values), values, sink));
  return out;
}

// Follows the same collect, then finalize order as `section_with`. An empty optional means the
// codec does not apply, as with Linear below 512 values.
std::optional<std::uint64_t> estimate_of(CodecType codec, const std::vector<std::uint64_t>& values) {
  auto e = make_codec_estimator(codec);
  for (auto v : values) e->collect(v);
  e->finalize();
  return e->estimate(collect(values));
}

// Prints the load error's text on failure and returns null, so callers can `ASSERT_TRUE` the
// pointer.
std::shared_ptr<const ColumnValues<std::uint64_t>> open_ok(const Bytes& bytes) {
  auto r = load_u64_column_values(OwnedBytes(bytes));
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  return r ? *r : nullptr;
}

TEST(ColumnStats, collector_cases) {
  struct Case {
    std::vector<std::uint64_t> values;
    ColumnStats stats;
  };
  // Fields are {gcd, min, max, rows}. The gcd is taken over differences from the minimum: for
  // {100, 130, 70, 85} the differences from 70 are 30, 60, 15, giving 15. An empty column yields
  // gcd 1, and {0, kMax} yields gcd kMax.
  const Case cases[] = {
      {{}, {1, 0, 0, 0}},
      {{5, 7, 9}, {2, 5, 9, 3}},
      {{4, 4, 4}, {1, 4, 4, 3}},
      {{10, 4}, {6, 4, 10, 2}},
      {{0, kMax}, {kMax, 0, kMax, 2}},
      {{100, 130, 70, 85}, {15, 70, 130, 4}},
  };
  for (const Case& c : cases) EXPECT_EQ(collect(c.values), c.stats) << c.values.size();
}

TEST(ColumnStats, read_keeps_low_32_bits_of_rows_and_rejects_zero_gcd) {
  Bytes b;
  // The read order is min, gcd, amplitude, rows, with max = min + amplitude * gcd: 3 + 5 * 2 = 13.
  // Only the low 32 bits of (1 << 32) + 7 survive, giving 7 rows.
  for (std::uint64_t v : {3ull, 2ull, 5ull, (1ull << 32) + 7}) vint_encode_u64(v, b);
  std::span<const std::uint8_t> in(b);
  auto s = ColumnStats::read(&in);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (ColumnStats{2, 3, 13, 7}));
  EXPECT_TRUE(in.empty());

  // The second field read is the gcd, and the reader rejects a zero gcd with this message.
  const Bytes zero_gcd = {0x80, 0x80, 0x80, 0x80};
  std::span<const std::uint8_t> z(zero_gcd);
  EXPECT_EQ(ColumnStats::read(&z).error().display(), "GCD of 0 is forbidden");
}

TEST(DividerU64, exact_quotients) {
  std::mt19937_64 rng(11);
  // Covers 1, powers of two, and divisors at and just above 2^63, where any rounding in the
  // reciprocal would show.
  std::vector<std::uint64_t> divisors = {1, 2, 3, 7, 10, 1ull << 40, (1ull << 63) + 1, kMax - 1, kMax};
  // `>>` binds tighter than `|`, so each random divisor is shifted to a random magnitude and then
  // forced odd, which keeps it nonzero.
  for (int i = 0; i < 50; ++i) divisors.push_back(rng() >> (rng() % 64) | 1);
  for (std::uint64_t d : divisors) {
    const DividerU64 div(d);
    // `d - 1` is 0 when d is 1, and `d + 1` wraps to 0 when d is kMax, so zero numerators are
    // covered too.
    for (std::uint64_t n : std::initializer_list<std::uint64_t>{0, 1, d - 1, d, d + 1, kMax, kMax - 1, rng(), rng() >> 20}) {
      ASSERT_EQ(div.divide(n), n / d) << n << " / " << d;
    }
  }
}

TEST(Line, fit_cases) {
  struct Case {
    std::vector<std::uint64_t> values;
    Line line;
  };
  // The slope has 32 fractional bits: {5, 7, 9} rises by 2 per row, stored as 2 << 32 = 1 << 33.
  // {3, 1, 4, 1, 5} gets slope 1 << 31, one half per row.
  const Case cases[] = {
      {{5, 7, 9}, {1ull << 33, 5}},
      {{42}, {0, 0}},
      {{10, 4}, {~(6ull << 32), 10}},
      {{0, 1ull << 32}, {0, 0}},
      {{3, 1, 4, 1, 5}, {1ull << 31, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(Line::fit(c.values), c.line) << c.values.size();
  // A negative slope keeps its sign through the shift.
  const Line down{~(6ull << 32), 100};
  EXPECT_EQ(down.eval(0), 100u);
  // ~(6 << 32) is -(6 << 32) - 1, just below -6. Row 1 therefore floors to -7, giving 93. At row
  // 10 the product is -(60 << 32) - 10, which floors to -61.
  EXPECT_EQ(down.eval(1), 93u);
  EXPECT_EQ(down.eval(10), 100u - 61u);
}

TEST(ValuesSection, golden_bytes_and_estimates) {
  // Each estimate equals the section length minus the codec byte. For {5, 7, 9}, Bitpacked needs 5
  // bytes against BlockwiseLinear's 15, so the section starts with 0.
  EXPECT_EQ(section({}), (Bytes{0x00, 0x80, 0x81, 0x80, 0x80}));
  EXPECT_EQ(estimate_of(CodecType::Bitpacked, {}), 4u);
  EXPECT_EQ(estimate_of(CodecType::BlockwiseLinear, {}), 8u);

  EXPECT_EQ(section({5, 7, 9}), (Bytes{0x00, 0x85, 0x82, 0x82, 0x83, 0x24}));
  EXPECT_EQ(estimate_of(CodecType::Bitpacked, {5, 7, 9}), 5u);
  EXPECT_EQ(estimate_of(CodecType::BlockwiseLinear, {5, 7, 9}), 15u);

  // An empty BlockwiseLinear body is 8 bytes, matching its estimate, behind the codec byte 2.
  EXPECT_EQ(section_with(CodecType::BlockwiseLinear, {}), (Bytes{0x02, 0x80, 0x81, 0x80, 0x80, 0, 0, 0, 0}));
}

TEST(ValuesSection, choice_of_codec) {
  std::vector<std::uint64_t> ramp(2000);
  // Precedence makes the noise `(37 * i * i) % 100003`, below 100003. That is small next to the
  // 1,000,000 step per row, so per-block lines beat one global bit width.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = 1'000'000'000 + 37 * i * i % 100'003 + i * 1'000'000;
  EXPECT_EQ(section(ramp)[0], 2) << "a steep ramp packs better per block";
  EXPECT_EQ(section({1, 2, 3})[0], 0);

  // Start offsets use their own candidate list. With 511 rows Linear is not applicable, so the
  // choice falls to byte 0.
  std::vector<std::uint32_t> offsets(511);
  for (std::uint32_t i = 0; i < offsets.size(); ++i) offsets[i] = 3 * i;
  Bytes out;
  VectorSink sink{&out};
  ASSERT_TRUE(serialize_column_best_codec(offsets, kStartOffsetCodecs, sink));
  EXPECT_EQ(out[0], 0) << "fewer than 512 offsets cannot be linear";

  std::vector<std::uint64_t> v511(511, 9), v512(512, 9);
  // 512 rows is the smallest count for which the Linear estimator gives an estimate.
  EXPECT_FALSE(estimate_of(CodecType::Linear, v511));
  EXPECT_TRUE(estimate_of(CodecType::Linear, v512));

  // Equal estimates: the earlier candidate stays.
  const CodecType both_bitpacked[] = {CodecType::Bitpacked, CodecType::Bitpacked};
  // Both candidates are the same codec, so only the tie rule applies and the first entry is
  // written.
  EXPECT_EQ(section({1, 2}, both_bitpacked)[0], 0);
  const CodecType only_linear[] = {CodecType::Linear};
  Bytes none;
  VectorSink ns{&none};
  const std::vector<std::uint64_t> three = {1, 2, 3};
  // When no candidate gives an estimate, the call fails before anything reaches the sink.
  EXPECT_EQ(serialize_column_best_codec(three, only_linear, ns).error().display(), "No available applicable codec.");
  EXPECT_TRUE(none.empty());
}

TEST(ValuesSection, blockwise_blocks_start_on_bytes) {
  // 513 random values leave exactly one value past the first 512.
  std::vector<std::uint64_t> values(513);
  std::mt19937_64 rng(3);
  for (auto& v : values) v = rng() % 1000;
  const Bytes b = section_with(CodecType::BlockwiseLinear, values);
  auto col = open_ok(b);
  ASSERT_TRUE(col);
  // Reads the value at index 512 and the one before it, to check both sides of that boundary.
  EXPECT_EQ(col->get_val(512), values[512]);
  EXPECT_EQ(col->get_val(511), values[511]);
}

std::vector<std::vector<std::uint64_t>> model_columns() {
  std::mt19937_64 rng(7);
  // Edge columns: empty, single extremes, the full u64 span, and the mapped i64 extremes.
  std::vector<std::vector<std::uint64_t>> cols = {
      {},
      {kMax},
      {0},
      {0, kMax},
      {kMax, 0, kMax},
      {i64_to_u64(std::numeric_limits<std::int64_t>::min()), i64_to_u64(std::numeric_limits<std::int64_t>::max())},
  };
  // The sizes sit around Linear's 512-row threshold, so every codec is exercised as both
  // applicable and not.
  for (std::size_t n : {1, 7, 511, 512, 513, 1500}) {
    std::vector<std::uint64_t> random(n), gcd(n), ramp(n), noisy_down(n), constant(n, 123456789), wide(n);
    for (std::size_t i = 0; i < n; ++i) {
      random[i] = rng();
      gcd[i] = 5'000'000 + 1000 * (rng() % 4096);
      ramp[i] = 1'700'000'000 + 60 * i + rng() % 5;
      noisy_down[i] = 1'000'000 - 3 * i + rng() % 17;
      // Values cluster at both ends of the u64 range, so the amplitude is close to kMax even
      // though most differences are small.
      wide[i] = (rng() % 2) ? kMax - rng() % 100 : rng() % 100;
    }
    for (auto* c : {&random, &gcd, &ramp, &noisy_down, &constant, &wide}) cols.push_back(*c);
  }
  return cols;
}

void expect_reads_back(const ColumnValues<std::uint64_t>& col, const std::vector<std::uint64_t>& values,
                       std::mt19937_64& rng) {
  // Checks every accessor against the source vector: point reads, min and max, a tail range, a
  // random gather, the iterator, and value-range queries.
  ASSERT_EQ(col.value_count(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(col.get_val(static_cast<std::uint32_t>(i)), values[i]) << i;
  if (!values.empty()) {
    EXPECT_EQ(col.smallest_value(), *std::min_element(values.begin(), values.end()));
    EXPECT_EQ(col.largest_value(), *std::max_element(values.begin(), values.end()));
    // The tail range starts at a random row and runs to the end, so its length varies per call.
    const std::uint32_t start = static_cast<std::uint32_t>(rng() % values.size());
    std::vector<std::uint64_t> range(values.size() - start);
    col.values_in_range(start, range);
    EXPECT_TRUE(std::equal(range.begin(), range.end(), values.begin() + start));
    // Twenty random indexes may repeat and come in any order; `values_at` must answer each in the
    // order asked.
    std::vector<std::uint32_t> idx(20);
    for (auto& i : idx) i = static_cast<std::uint32_t>(rng() % values.size());
    std::vector<std::uint64_t> at(idx.size());
    col.values_at(idx, at);
    for (std::size_t k = 0; k < idx.size(); ++k) EXPECT_EQ(at[k], values[idx[k]]);
  }
  // The iterator must yield exactly `value_count` values and then report the end.
  auto it = col.all_values();
  for (std::uint64_t v : values) ASSERT_EQ(it.next(), v);
  EXPECT_FALSE(it.next());
  for (int round = 0; round < 5; ++round) {
    std::uint64_t a = values.empty() ? rng() : values[rng() % values.size()];
    std::uint64_t b = values.empty() ? rng() : values[rng() % values.size()];
    if ((round == 4) == (a < b)) std::swap(a, b);  // the last round asks an inverted range
    const std::uint32_t from = values.empty() ? 0 : static_cast<std::uint32_t>(rng() % values.size());
    // `to` is three past the end, so the query must stop at the value count. The expected list
    // below only scans the real rows.
    const std::uint32_t to = static_cast<std::uint32_t>(values.size() + 3);
    std::vector<std::uint32_t> got, want;
    col.indexes_with_value_in(a, b, from, to, got);
    for (std::uint32_t i = from; i < values.size(); ++i) {
      if (a <= values[i] && values[i] <= b) want.push_back(i);
    }
    EXPECT_EQ(got, want) << a << ".." << b;
  }
}

TEST(ValuesSection, model_round_trips_every_codec) {
  std::mt19937_64 rng(9);
  // The best-codec section is read back first, then each codec's own section when that codec
  // applies.
  for (const auto& values : model_columns()) {
    SCOPED_TRACE(values.size());
    const Bytes best = section(values);
    auto col = open_ok(best);
    ASSERT_TRUE(col);
    expect_reads_back(*col, values, rng);
    for (CodecType codec : {CodecType::Bitpacked, CodecType::Linear, CodecType::BlockwiseLinear}) {
      SCOPED_TRACE(static_cast<int>(codec));
      const auto estimate = estimate_of(codec, values);
      if (!estimate) continue;
      const Bytes b = section_with(codec, values);
      // BlockwiseLinear's estimate is not compared with its size, so only the other codecs must
      // predict their byte count exactly.
      if (codec != CodecType::BlockwiseLinear) {
        EXPECT_EQ(*estimate, b.size() - 1);
      }
      auto c = open_ok(b);
      ASSERT_TRUE(c);
      expect_reads_back(*c, values, rng);
    }
  }
}

TEST(ValuesSection, start_offsets_round_trip) {
  std::vector<std::uint32_t> offsets(3000);
  std::uint32_t at = 0;
  std::mt19937 rng(1);
  // Steps of 0 to 3 give non-decreasing offsets with repeats, read back through the u32 loader.
  for (auto& o : offsets) o = (at += rng() % 4);
  Bytes out;
  VectorSink sink{&out};
  ASSERT_TRUE(serialize_column_best_codec(offsets, kStartOffsetCodecs, sink));
  auto col = load_column_values<std::uint32_t>(OwnedBytes(out));
  ASSERT_TRUE(col);
  for (std::uint32_t i = 0; i < offsets.size(); ++i) ASSERT_EQ((*col)->get_val(i), offsets[i]);
}

TEST(ValuesSection, bitpacked_range_in_packed_domain) {
  auto col = open_ok(section_with(CodecType::Bitpacked, {10, 20, 30}));
  // Each tuple is {low, high, expected rows}. Bounds between grid points such as 15 and 25 must
  // still select 20, and an inverted range such as {25, 15} yields nothing.
  const std::tuple<std::uint64_t, std::uint64_t, std::vector<std::uint32_t>> cases[] = {
      {15, 25, {1}}, {0, 5, {}}, {31, 40, {}}, {10, 30, {0, 1, 2}}, {25, 15, {}}, {0, kMax, {0, 1, 2}}};
  for (const auto& [lo, hi, want] : cases) {
    std::vector<std::uint32_t> got;
    col->indexes_with_value_in(lo, hi, 0, 3, got);
    EXPECT_EQ(got, want) << lo << ".." << hi;
  }
}

template <class T>
std::shared_ptr<const ColumnValues<T>> typed(const std::vector<T>& values) {
  std::vector<std::uint64_t> codes;
  // `ValueCode<T>::to_code` maps each value to a u64. The typed loader maps codes back, and the
  // range queries rely on this mapping keeping order.
  for (const T& v : values) codes.push_back(ValueCode<T>::to_code(v));
  auto col = load_column_values<T>(OwnedBytes(section(codes)));
  EXPECT_TRUE(col);
  return *col;
}

TEST(TypedValues, round_trip_and_ranges) {
  const std::vector<std::int64_t> ints = {std::numeric_limits<std::int64_t>::min(), -1, 0, 1,
                                          std::numeric_limits<std::int64_t>::max()};
  auto i = typed(ints);
  for (std::uint32_t k = 0; k < ints.size(); ++k) EXPECT_EQ(i->get_val(k), ints[k]);
  EXPECT_EQ(i->smallest_value(), ints.front());
  EXPECT_EQ(i->largest_value(), ints.back());
  std::vector<std::uint32_t> hits;
  // Results are appended to `hits`, which is why it is cleared before each later query.
  i->indexes_with_value_in(-1, 1, 0, 5, hits);
  EXPECT_EQ(hits, (std::vector<std::uint32_t>{1, 2, 3}));

  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> floats = {-inf, -1.0, -0.0, 0.0, 1.0, inf};
  auto f = typed(floats);
  for (std::uint32_t k = 0; k < floats.size(); ++k) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(f->get_val(k)), std::bit_cast<std::uint64_t>(floats[k]));
  }
  hits.clear();
  // The codes order -0.0 below +0.0, so a range starting at 0.0 excludes index 2, and the two
  // zeros still read back bit-for-bit.
  f->indexes_with_value_in(0.0, inf, 0, 6, hits);
  EXPECT_EQ(hits, (std::vector<std::uint32_t>{3, 4, 5})) << "-0.0 stays below +0.0";

  auto b = typed(std::vector<bool>{true, false, true});
  EXPECT_TRUE(b->get_val(0));
  EXPECT_FALSE(b->get_val(1));
  hits.clear();
  // With true above false, this range is inverted and must leave `hits` empty, so the next query
  // needs no clear.
  b->indexes_with_value_in(true, false, 0, 3, hits);
  EXPECT_TRUE(hits.empty());
  b->indexes_with_value_in(true, true, 0, 3, hits);
  EXPECT_EQ(hits, (std::vector<std::uint32_t>{0, 2}));

  // A negative DateTime must survive the code mapping, along with a value far from zero.
  auto d = typed(std::vector<DateTime>{DateTime{-5}, DateTime{1'700'000'000'000'000'000}});
  EXPECT_EQ(d->get_val(0), DateTime{-5});
  EXPECT_EQ(d->largest_value(), DateTime{1'700'000'000'000'000'000});
}

TEST(ValuesSection, sink_errors_pass_through) {
  struct FailingSink {
    int left;
    std::expected<void, IoError> write(std::span<const std::uint8_t>) {
      // Allows `left` writes and fails every one after that, so the error can be raised on the
      // first, second or third write.
      if (left-- <= 0) return std::unexpected(IoError(IoErrorKind::StorageFull, "disk full"));
      return {};
    }
  };
  std::vector<std::uint64_t> values(2000);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = i % 3;
  // Whichever write fails, the best-codec call returns that sink's error text unchanged.
  for (int ok_writes : {0, 1, 2}) {
    FailingSink sink{ok_writes};
    auto r = serialize_column_best_codec(values, kColumnValueCodecs, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "disk full");
  }
}

// Builds VInt bytes with the same encoder the reader expects, so each case states its header as
// plain numbers.
Bytes vints(std::initializer_list<std::uint64_t> values) {
  Bytes b;
  for (auto v : values) vint_encode_u64(v, b);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ValuesSection, corrupt_sections_are_errors) {
  struct Case {
    const char* what;
    Bytes bytes;
    IoErrorKind kind;
    const char* message;
  };
  const IoErrorKind bad = IoErrorKind::InvalidData;
  // After the codec byte come the four stats VInts {min, gcd, amplitude, rows}. Linear then reads
  // two VInts, a width byte and packed data. Blockwise puts its data first, then per-block entries
  // of two VInts and a width byte, and ends with a four-byte table length.
  const Case cases[] = {
      {"empty", {}, bad, "Failed to read codec type"},
      {"codec 3", {3, 0x80, 0x81, 0x80, 0x80}, bad, "Failed to read codec type"},
      {"gcd 0", {0, 0x80, 0x80, 0x80, 0x80}, bad, "GCD of 0 is forbidden"},
      {"stats cut short", {0, 0x80, 0x81, 0x00}, bad, "Reach end of buffer while reading VInt"},
      {"rows beyond the data", cat({{0}, vints({0, 1, 255, 100})}), bad, "Packed data shorter than its row count"},
      {"huge row count", cat({{0}, vints({0, 1, 1, 0xFFFFFFFF}), Bytes(8, 0xFF)}), bad,
       "Packed data shorter than its row count"},
      {"linear width missing", cat({{1}, vints({0, 1, 0, 4, 0, 0})}), IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"linear line cut", cat({{1}, vints({0, 1, 0, 4, 0})}), bad, "Reach end of buffer while reading VInt"},
      {"linear width 57", cat({{1}, vints({0, 1, 0, 1, 0, 0}), {57}, Bytes(8, 0)}), bad, "Invalid bit width"},
      {"linear width 65", cat({{1}, vints({0, 1, 0, 1, 0, 0}), {65}, Bytes(9, 0)}), bad, "Invalid bit width"},
      {"linear rows beyond", cat({{1}, vints({0, 1, 0, 9, 0, 0}), {8}, Bytes(8, 0)}), bad,
       "Packed data shorter than its row count"},
      {"blockwise no length", cat({{2}, vints({0, 1, 0, 0}), {0, 0}}), bad, "Block table length missing"},
      {"blockwise table longer than body", cat({{2}, vints({0, 1, 0, 1}), {1, 2, 3, 4, 0, 0}}), bad,
       "Block table longer than its body"},
      {"blockwise table length max", cat({{2}, vints({0, 1, 0, 1}), {0xFF, 0xFF, 0xFF, 0xFF}}), bad,
       "Block table longer than its body"},
      {"blockwise entry cut", cat({{2}, vints({0, 1, 0, 1}), vints({0}), {1, 0, 0, 0}}), bad,
       "Reach end of buffer while reading VInt"},
      {"blockwise width missing", cat({{2}, vints({0, 1, 0, 1}), vints({0, 0}), {2, 0, 0, 0}}),
       IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"blockwise width 60", cat({{2}, vints({0, 1, 0, 1}), Bytes(8, 0), vints({0, 0}), {60, 3, 0, 0, 0}}), bad,
       "Invalid bit width"},
      {"blockwise data beyond stream", cat({{2}, vints({0, 1, 0, 600}), Bytes(64, 0), vints({0, 0}), {8},
                                            vints({0, 0}), {8, 6, 0, 0, 0}}),
       bad, "Packed data shorter than its row count"},
      {"blockwise rows beyond table", cat({{2}, vints({0, 1, 0, 0xFFFFFFFF}), vints({0, 0}), {0, 3, 0, 0, 0}}), bad,
       "Reach end of buffer while reading VInt"},
  };
  // Every case must fail to load and report both the expected error kind and the exact message.
  for (const Case& c : cases) {
    auto r = load_u64_column_values(OwnedBytes(c.bytes));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what;
    EXPECT_EQ(r.error().display(), c.message) << c.what;
  }
}

}  // namespace
}  // namespace sorvik
