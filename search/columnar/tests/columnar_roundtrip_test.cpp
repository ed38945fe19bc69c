// Random column stores against a model: columns of every type, in every
// shape (full, optional, multivalued, declared without values), with the
// extreme values of their types, written by the writer and read back by
// the reader row by row.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "search/columnar/columnar_reader.h"
#include "search/columnar/columnar_writer.h"
#include "search/columnar/compact_space.h"
#include "search/columnar/tests/dictionary_terms.h"
#include "search/columnar/tests/record_bits.h"
#include "search/columnar/u64_codecs.h"
#include "search/common/coding.h"

namespace sorvik {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each shape sets how many values random_model gives a row: Full one, Optional zero or one,
// Multivalued zero to three, and Declared none, so that column exists only through
// declare_column_type.
enum class Shape { Full, Optional, Multivalued, Declared };

// Values are kept as u64 bit patterns (numbers, bools, nanoseconds) or as
// term text, per row.
struct ModelColumn {
  std::string name;
  ColumnType type;
  Shape shape;
  // Set only for Str and Bytes columns, because the writer refuses the sort flag on any other
  // type.
  bool sorted = false;
  // Only one of the three per-row lists is filled for a column: numbers for I64, U64, F64, Bool
  // and DateTime, terms for Str and Bytes, ips for IpAddr. The other two are still sized to
  // num_rows, with every row empty, so code can index all three by row.
  std::vector<std::vector<std::uint64_t>> numbers;
  std::vector<std::vector<std::string>> terms;
  std::vector<std::vector<u128>> ips;
};

constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Wraps a seeded mt19937_64, so a given seed always rebuilds the same model and a failing seed can
// be rerun.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}
  // n must be nonzero, since the result is taken modulo n.
  std::uint64_t below(std::uint64_t n) { return rng_() % n; }

  // Returns the column's value as a u64 bit pattern. One draw in four takes a listed extreme of
  // the type. For I64 and DateTime the other draws shift a random signed value right by 0 to 63
  // bits, which keeps its sign and covers every magnitude: a shift of 60 leaves a value from -8 to
  // 7.
  std::uint64_t number(ColumnType type) {
    const bool extreme = below(4) == 0;
    switch (type) {
      case ColumnType::I64:
      case ColumnType::DateTime: {
        const std::int64_t picks[] = {kI64Min, kI64Max, 0, -1, 1};
        return static_cast<std::uint64_t>(extreme ? picks[below(5)] : static_cast<std::int64_t>(rng_()) >> below(64));
      }
      case ColumnType::U64: {
        const std::uint64_t picks[] = {0, kU64Max, std::uint64_t{1} << 63, 1};
        return extreme ? picks[below(4)] : rng_() >> below(64);
      }
      case ColumnType::F64: {
        const double picks[] = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                -0.0, 0.0, std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(),
                                std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::quiet_NaN()};
        // A random u64 can reach about 1.8e19, so subtracting 9.2e18 centres the value near zero
        // before dividing by 1 to 1000. Storing the bits rather than the double lets NaN and -0.0
        // be compared exactly.
        const double v = extreme ? picks[below(8)] : (static_cast<double>(rng_()) - 9.2e18) / (1 + below(1000));
        return std::bit_cast<std::uint64_t>(v);
      }
      case ColumnType::Bool:
        return below(2);
      // Only Str, Bytes and IpAddr reach this case, and random_model never asks number() for those
      // types.
      default:
        return 0;
    }
  }

  u128 ip() {
    // An IPv4-mapped IPv6 address: 0xFFFF sits above a random 32-bit IPv4 part.
    const u128 v4_mapped = (u128{0xFFFF} << 32) | static_cast<std::uint32_t>(rng_());
    const u128 picks[] = {0, ~u128{0}, u128{1}, v4_mapped, (u128{rng_()} << 64) | rng_()};
    // Mostly a few nearby addresses, as a forum's clients are.
    if (below(3) != 0) return (u128{0x20010DB8} << 96) + below(5000);
    // One call in three reaches here and takes a listed address: zero, all ones, one, the mapped
    // IPv4 address or a fully random 128-bit value.
    return picks[below(5)];
  }

  // One term in three comes from the fixed list, which holds the empty string, a multi-byte UTF-8
  // term and a term with a control byte. The rest are 0 to 11 random bytes, which need not be
  // valid UTF-8 even when the column is Str.
  std::string term() {
    static const char* const kTerms[] = {"", "a", "ab", "b", "\xE6\x97\xA5\xE6\x9C\xAC", "zz", "a\x01"};
    if (below(3) == 0) return kTerms[below(7)];
    std::string s(below(12), 'x');
    for (auto& c : s) c = static_cast<char>(below(256));
    return s;
  }

  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

// Attempts 1 to 6 columns, each with a name drawn from a small set, so names often repeat. Names
// sharing a prefix ("a", "a.b", "ab") also test key order.
std::vector<ModelColumn> random_model(Generator& g, std::uint32_t num_rows) {
  static const char* const kNames[] = {"a", "a.b", "ab", "b", "post_id", "time", "\xE6\x97\xA5", "z"};
  const ColumnType kTypes[] = {ColumnType::I64, ColumnType::U64,  ColumnType::F64,    ColumnType::Bytes,
                               ColumnType::Str, ColumnType::Bool, ColumnType::IpAddr, ColumnType::DateTime};
  std::vector<ModelColumn> columns;
  std::map<std::string, bool> numeric_name_used;
  const std::size_t n = 1 + g.below(6);
  for (std::size_t c = 0; c < n; ++c) {
    ModelColumn col;
    col.name = kNames[g.below(8)];
    col.type = kTypes[g.below(8)];
    const bool numeric = col.type == ColumnType::I64 || col.type == ColumnType::U64 || col.type == ColumnType::F64;
    bool taken = false;
    for (const auto& other : columns) {
      const bool other_numeric =
          other.type == ColumnType::I64 || other.type == ColumnType::U64 || other.type == ColumnType::F64;
      // A column is skipped when its name already has the same type, or when both types are
      // numeric. The writer keeps at most one I64/U64/F64 column per name, so a model cannot hold
      // two. Because of skips, fewer than n columns may result.
      if (other.name == col.name && (other.type == col.type || (numeric && other_numeric))) taken = true;
    }
    if (taken) continue;
    col.shape = static_cast<Shape>(g.below(4));
    col.sorted = (col.type == ColumnType::Str || col.type == ColumnType::Bytes) && g.below(2) == 0;
    const bool terms = col.type == ColumnType::Str || col.type == ColumnType::Bytes;
    col.numbers.resize(num_rows);
    col.terms.resize(num_rows);
    col.ips.resize(num_rows);
    // A row gets values when below(10) < density. With density 3, about 30% of rows do. With
    // density 10, every row does, so an Optional column can come out Full; the expected
    // cardinality is therefore worked out from the data.
    const std::uint64_t density = 1 + g.below(10);
    for (std::uint32_t row = 0; row < num_rows; ++row) {
      std::size_t count = 0;
      switch (col.shape) {
        case Shape::Full: count = 1; break;
        case Shape::Optional: count = g.below(10) < density ? 1 : 0; break;
        // Counts of 0 to 3 mean a Multivalued column may hold at most one value per row and be
        // read back as Optional or Full.
        case Shape::Multivalued: count = g.below(10) < density ? g.below(4) : 0; break;
        case Shape::Declared: count = 0; break;
      }
      for (std::size_t k = 0; k < count; ++k) {
        if (terms) {
          col.terms[row].push_back(g.term());
        } else if (col.type == ColumnType::IpAddr) {
          col.ips[row].push_back(g.ip());
        } else {
          col.numbers[row].push_back(g.number(col.type));
        }
      }
    }
    columns.push_back(std::move(col));
  }
  return columns;
}

// Every column is declared before any value is recorded. This makes Declared columns appear with
// no values, and sets the sort flag before a row reaches the writer. Rows are then recorded in
// increasing order, with the columns interleaved inside each row.
Bytes write(const std::vector<ModelColumn>& model, std::uint32_t num_rows) {
  ColumnarWriter writer;
  for (const auto& col : model) writer.declare_column_type(col.name, col.type, col.sorted);
  for (std::uint32_t row = 0; row < num_rows; ++row) {
    for (const auto& col : model) {
      for (const std::uint64_t v : col.numbers[row]) testing::record_number_bits(writer, row, col.name, col.type, v);
      for (const u128 ip : col.ips[row]) writer.record_ip_addr(row, col.name, u128_to_ip_bytes(ip));
      for (const auto& t : col.terms[row]) {
        if (col.type == ColumnType::Str) {
          writer.record_str(row, col.name, t);
        } else {
          // A Bytes column records the raw bytes of the term text. A Str column records the same
          // text as a string.
          writer.record_bytes(row, col.name, std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
        }
      }
    }
  }
  Bytes out;
  VectorSink sink{&out};
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  // After a failure, the returned bytes may be partial.
  EXPECT_TRUE(writer.serialize(num_rows, sink).has_value());
  return out;
}

// Reads one row from the typed column and turns each value back into the model's u64 form. Doubles
// are bit_cast, so NaN and -0.0 match bit for bit. DateTime uses its nanos, and integers and bools
// use a plain cast.
template <class T>
std::vector<std::uint64_t> row_bits(const Column<T>& column, std::uint32_t row) {
  std::vector<T> values;
  column.values_for_row(row, values);
  std::vector<std::uint64_t> out;
  for (const T& v : values) {
    if constexpr (std::is_same_v<T, double>) {
      out.push_back(std::bit_cast<std::uint64_t>(v));
    } else if constexpr (std::is_same_v<T, DateTime>) {
      out.push_back(static_cast<std::uint64_t>(v.nanos));
    } else {
      out.push_back(static_cast<std::uint64_t>(v));
    }
  }
  return out;
}

using testing::dictionary_terms;

// Any row with more than one value makes the column Multivalued. Otherwise any empty row makes it
// Optional, and all other columns are Full. For example, counts 1,0,1 give Optional and 1,2,0 give
// Multivalued. With zero rows nothing is missing, so the answer is Full; a Declared column with
// rows is Optional.
Cardinality expected_cardinality(const ModelColumn& col, std::uint32_t num_rows) {
  bool missing = false, several = false;
  for (std::uint32_t row = 0; row < num_rows; ++row) {
    const std::size_t n = col.numbers[row].size() + col.terms[row].size() + col.ips[row].size();
    missing = missing || n == 0;
    several = several || n > 1;
  }
  if (several) return Cardinality::Multivalued;
  return missing ? Cardinality::Optional : Cardinality::Full;
}

void check_column(const ModelColumn& col, const TypedColumn& typed, std::uint32_t num_rows) {
  ASSERT_EQ(typed_column_type(typed), col.type);
  std::visit(
      [&](const auto& column) {
        using C = std::decay_t<decltype(column)>;
        if constexpr (std::is_same_v<C, BytesColumn> || std::is_same_v<C, StrColumn>) {
          // The dictionary's terms in ordinal order. at() below fails if the reader returns an
          // ordinal past the dictionary.
          const auto terms = dictionary_terms(column);
          EXPECT_EQ(column.num_terms(), terms.size());
          EXPECT_EQ(column.term_ord_column().cardinality(), expected_cardinality(col, num_rows));
          std::vector<std::uint64_t> ords;
          for (std::uint32_t row = 0; row < num_rows; ++row) {
            ords.clear();
            column.term_ords(row, ords);
            std::vector<std::string> got;
            for (auto o : ords) got.push_back(terms.at(o));
            std::vector<std::string> want = col.terms[row];
            // A sorted column gives back a row's values in sorted order, so the model's recording
            // order is sorted before comparing. Unsorted columns must keep recording order.
            if (col.sorted) std::sort(want.begin(), want.end());
            ASSERT_EQ(got, want) << col.name << " row " << row;
          }
        } else if constexpr (std::is_same_v<C, Column<IpAddrValue>>) {
          EXPECT_EQ(column.cardinality(), expected_cardinality(col, num_rows));
          std::vector<u128> ips;
          for (std::uint32_t row = 0; row < num_rows; ++row) {
            ips.clear();
            column.values_for_row(row, ips);
            ASSERT_TRUE(ips == col.ips[row]) << col.name << " row " << row;
          }
        } else {
          EXPECT_EQ(column.cardinality(), expected_cardinality(col, num_rows));
          for (std::uint32_t row = 0; row < num_rows; ++row) {
            ASSERT_EQ(row_bits(column, row), col.numbers[row]) << col.name << " row " << row;
          }
        }
      },
      typed);
}

// Builds a random model, writes it, opens the bytes with the reader, and checks the row count,
// column count and every column's values. A name can carry several columns of different types, so
// each column is found by both name and type.
void round_trip(std::uint32_t seed, std::uint32_t num_rows) {
  Generator g(seed);
  const auto model = random_model(g, num_rows);
  const Bytes data = write(model, num_rows);
  auto reader = ColumnarReader::open(OwnedBytes(data));
  ASSERT_TRUE(reader.has_value()) << reader.error().display();
  EXPECT_EQ(reader->num_rows(), num_rows);
  EXPECT_EQ(reader->num_columns(), model.size());
  for (const auto& col : model) {
    SCOPED_TRACE(col.name + " " + std::string(column_type_name(col.type)));
    auto handles = reader->read_columns(col.name);
    ASSERT_TRUE(handles.has_value());
    const ColumnHandle* handle = nullptr;
    for (const auto& h : *handles) {
      if (h.column_type() == col.type) handle = &h;
    }
    ASSERT_NE(handle, nullptr);
    auto typed = handle->open();
    ASSERT_TRUE(typed.has_value()) << typed.error().display();
    check_column(col, *typed, num_rows);
    // The u64 view must report as many values as the typed column. For Str and Bytes the typed
    // count is that of the term ordinal column.
    auto codes = handle->open_as_u64();
    ASSERT_TRUE(codes.has_value());
    EXPECT_EQ(codes->num_values(), std::visit([](const auto& c) {
                using C = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<C, BytesColumn> || std::is_same_v<C, StrColumn>) {
                  return c.term_ord_column().num_values();
                } else {
                  return c.num_values();
                }
              }, *typed));
  }
  // Listing all columns must find as many as the model has, since each model column has a distinct
  // name and type.
  auto all = reader->iter_columns();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), model.size());
}

TEST(ColumnarRoundTrip, RandomSmallStores) {
  for (std::uint32_t seed = 0; seed < 120; ++seed) {
    SCOPED_TRACE(seed);
    // The row count cycles by seed through 0, 1, 2, 17 and 200, so empty stores and stores of one
    // row are included.
    const std::uint32_t rows[] = {0, 1, 2, 17, 200};
    round_trip(seed, rows[seed % 5]);
    // An ASSERT inside round_trip only leaves that helper, so the loop checks for a fatal failure
    // itself and stops at the first failing seed.
    if (HasFatalFailure()) return;
  }
}

// Enough rows for several optional-index blocks, dense and sparse.
TEST(ColumnarRoundTrip, RandomLargeStores) {
  for (std::uint32_t seed = 1000; seed < 1002; ++seed) {
    SCOPED_TRACE(seed);
    round_trip(seed, 140000);
    if (HasFatalFailure()) return;
  }
}

TEST(ColumnarRoundTrip, OneValueAndExtremes) {
  struct Case {
    ColumnType type;
    std::uint64_t bits;
  };
  // Each case is a one-row Full column holding one extreme value, checked separately from the
  // random models.
  const Case cases[] = {
      {ColumnType::I64, static_cast<std::uint64_t>(kI64Min)},
      {ColumnType::I64, static_cast<std::uint64_t>(kI64Max)},
      {ColumnType::U64, kU64Max},
      {ColumnType::U64, 0},
      {ColumnType::F64, std::bit_cast<std::uint64_t>(-std::numeric_limits<double>::infinity())},
      {ColumnType::F64, std::bit_cast<std::uint64_t>(-0.0)},
      {ColumnType::DateTime, static_cast<std::uint64_t>(kI64Min)},
      {ColumnType::Bool, 1},
  };
  for (const u128 ip : {u128{0}, ~u128{0}}) {
    // Fields in declaration order: name, type, shape, sorted, numbers, terms, ips. Each per-row
    // list has exactly one row.
    ModelColumn col{"ip", ColumnType::IpAddr, Shape::Full, false, {{}}, {{}}, {{ip}}};
    auto reader = ColumnarReader::open(OwnedBytes(write({col}, 1)));
    ASSERT_TRUE(reader.has_value());
    // The store holds only the column "ip", so the first handle is it.
    auto typed = (*reader->read_columns("ip"))[0].open();
    ASSERT_TRUE(typed.has_value()) << typed.error().display();
    check_column(col, *typed, 1);
  }
  for (const auto& c : cases) {
    ModelColumn col{"v", c.type, Shape::Full, false, {{c.bits}}, {{}}, {{}}};
    const Bytes data = write({col}, 1);
    auto reader = ColumnarReader::open(OwnedBytes(data));
    ASSERT_TRUE(reader.has_value());
    auto handles = reader->read_columns("v");
    ASSERT_EQ(handles->size(), 1u);
    auto typed = (*handles)[0].open();
    ASSERT_TRUE(typed.has_value());
    check_column(col, *typed, 1);
  }
}

// Range reads decode many values at once (and the i64 view folds its sign
// flip into them); they must agree with reading one value at a time, at
// every width, start and length.
TEST(ColumnValuesRanges, AgreeWithSingleReads) {
  std::mt19937_64 rng(5);
  for (unsigned width = 0; width <= 64; ++width) {
    if (width > 56 && width < 64) continue;
    for (const CodecType codec : {CodecType::Bitpacked, CodecType::BlockwiseLinear, CodecType::Linear}) {
      const std::size_t n = 1 + rng() % 3000;
      // width 64 is handled on its own, because shifting a 64-bit value by 64 is undefined. Width
      // 0 gives mask 0, so every code equals base.
      const std::uint64_t mask = width == 64 ? kU64Max : (std::uint64_t{1} << width) - 1;
      const std::uint64_t gcd = 1 + rng() % 3;
      const std::uint64_t base = rng();
      std::vector<std::uint64_t> codes(n);
      // Each code is base plus a multiple of gcd that stays below 2^width. With gcd 3 and a masked
      // draw of 10, the code is base + 9. The addition may wrap modulo 2^64.
      for (auto& c : codes) c = base + gcd * ((rng() & mask) / gcd);
      Bytes section;
      VectorSink sink{&section};
      const CodecType only[] = {codec};
      // The line codecs cannot hold every list; Bitpacked always can.
      if (!serialize_column_best_codec(ColumnValueList(codes), only, sink).has_value() || section[0] != static_cast<std::uint8_t>(codec)) {
        ASSERT_NE(codec, CodecType::Bitpacked) << width;
        continue;
      }
      // The same bytes are loaded twice, once as u64 and once through the i64 view.
      auto u = load_column_values<std::uint64_t>(OwnedBytes(section));
      auto i = load_column_values<std::int64_t>(OwnedBytes(section));
      ASSERT_TRUE(u.has_value() && i.has_value());
      for (int probe = 0; probe < 20; ++probe) {
        const auto start = static_cast<std::uint32_t>(rng() % n);
        // len runs from 0 to n - start, so both empty ranges and ranges reaching the last value
        // are probed.
        const std::size_t len = rng() % (n - start + 1);
        std::vector<std::uint64_t> got_u(len);
        std::vector<std::int64_t> got_i(len);
        (*u)->values_in_range(start, got_u);
        (*i)->values_in_range(start, got_i);
        for (std::size_t k = 0; k < len; ++k) {
          ASSERT_EQ(got_u[k], codes[start + k]) << width << " " << k;
          // The i64 view must apply u64_to_i64 to each code, not a plain cast.
          ASSERT_EQ(got_i[k], u64_to_i64(codes[start + k])) << width << " " << k;
        }
      }
    }
  }
}

}  // namespace
}  // namespace sorvik
