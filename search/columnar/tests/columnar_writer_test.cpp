// The column writer's operations and the column store it writes: operation
// bytes, numerical type choice, cardinality, column order and layout, the
// dictionaries of text columns, and the footer.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "search/columnar/column_operation.h"
#include "search/columnar/columnar_serializer.h"
#include "search/columnar/columnar_writer.h"
#include "search/columnar/u64_codecs.h"
#include "search/common/coding.h"
#include "search/common/file_slice.h"
#include "search/sstable/sstable.h"

namespace sorvik {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The column key as a string, in the form used for the directory keys that parse collects.
std::string key_text(std::string_view name, ColumnType type) {
  const auto key = column_key(name, type);
  return {key.begin(), key.end()};
}

// The columnar data taken apart by hand: footer, directory and each
// column's bytes by key.
struct Parsed {
  std::uint64_t directory_len = 0;
  std::uint32_t num_rows = 0;
  std::vector<std::string> keys;
  std::map<std::string, Bytes> columns;
};

// The footer is the last kColumnarFooterLen bytes: a u64 directory length, a u32 row count, a u32
// that must be 2, and a fixed four-byte trailer. The directory sits just before the footer. It is
// an SSTable from column key to the byte range of that column's data, and every range must end
// before the directory starts.
Parsed parse(const Bytes& data) {
  Parsed p;
  EXPECT_GE(data.size(), kColumnarFooterLen);
  const std::uint8_t* footer = data.data() + data.size() - kColumnarFooterLen;
  p.directory_len = read_u64_le(footer);
  p.num_rows = read_u32_le(footer + 8);
  EXPECT_EQ(read_u32_le(footer + 12), 2u);
  EXPECT_EQ(Bytes(footer + 16, footer + 20), (Bytes{0x02, 0x71, 0x77, 0x42}));
  const std::size_t dir_end = data.size() - kColumnarFooterLen;
  const std::size_t dir_start = dir_end - p.directory_len;
  auto table = SSTable<RangeValues>::open(FileSlice::from_bytes(OwnedBytes(Bytes(data.begin() + dir_start, data.begin() + dir_end))));
  EXPECT_TRUE(table.has_value());
  auto stream = table->stream();
  EXPECT_TRUE(stream.has_value());
  while (stream->advance().value()) {
    const std::string key(stream->key().begin(), stream->key().end());
    const ByteRange r = stream->value();
    EXPECT_LE(r.end, dir_start);
    // Keys are pushed in stream order, so keys records the directory's order, which the key-order
    // test checks.
    p.keys.push_back(key);
    p.columns[key] = Bytes(data.begin() + r.start, data.begin() + r.end);
  }
  return p;
}

Bytes serialize(ColumnarWriter& writer, std::uint32_t num_rows) {
  Bytes out;
  VectorSink sink{&out};
  EXPECT_TRUE(writer.serialize(num_rows, sink).has_value());
  return out;
}

// A u64-coded column split into cardinality and values.
struct U64Column {
  Cardinality cardinality;
  Bytes index;
  std::vector<std::uint64_t> values;
};

// A u64-coded column ends with a u32 little-endian length l. The first l bytes are the cardinality
// byte and the index; the coded values lie between l and the final four bytes.
U64Column split_u64_column(const Bytes& col) {
  const std::uint32_t l = read_u32_le(col.data() + col.size() - 4);
  U64Column c{static_cast<Cardinality>(col[0]), Bytes(col.begin(), col.begin() + l), {}};
  auto values = load_u64_column_values(OwnedBytes(Bytes(col.begin() + l, col.end() - 4)));
  EXPECT_TRUE(values.has_value());
  for (std::uint32_t i = 0; i < (*values)->value_count(); ++i) c.values.push_back((*values)->get_val(i));
  return c;
}

// A str or bytes column: its dictionary's keys and its ordinal column.
struct TermColumn {
  std::vector<std::string> terms;
  U64Column ordinals;
};

// A text column ends with a u32 dictionary length t. Its first t bytes are the SSTable dictionary,
// and the bytes up to the final four are a u64-coded ordinal column.
TermColumn split_term_column(const Bytes& col) {
  const std::uint32_t t = read_u32_le(col.data() + col.size() - 4);
  TermColumn c;
  auto dict = SSTableDictionary::open(FileSlice::from_bytes(OwnedBytes(Bytes(col.begin(), col.begin() + t))));
  EXPECT_TRUE(dict.has_value());
  auto s = dict->stream();
  while (s->advance().value()) c.terms.emplace_back(s->key().begin(), s->key().end());
  c.ordinals = split_u64_column(Bytes(col.begin() + t, col.end() - 4));
  return c;
}

// The header's low bits give the payload length in bytes, and little-endian payloads drop high
// zero bytes. Row 300 (0x012C) takes two bytes, so its header is 0x02. A value header is 0x40 plus
// the length: 0x49 is nine bytes, a type byte (0 i64, 1 u64, 2 f64) and then eight double bytes.
// The i64 -1 is carried as the byte 0x01. Term id 0 needs no payload.
TEST(ColumnOperation, Bytes) {
  struct Case {
    EncodedOperation op;
    Bytes want;
  };
  const Case cases[] = {
      {encode_new_row(0), {0x00}},
      {encode_new_row(300), {0x02, 0x2C, 0x01}},
      {encode_new_row(0xFFFFFFFF), {0x04, 0xFF, 0xFF, 0xFF, 0xFF}},
      {encode_numerical(NumericalValue::from_u64(5)), {0x42, 0x01, 0x05}},
      {encode_numerical(NumericalValue::from_i64(-1)), {0x42, 0x00, 0x01}},
      {encode_numerical(NumericalValue::from_i64(0)), {0x41, 0x00}},
      {encode_numerical(NumericalValue::from_f64(1.0)), {0x49, 0x02, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {encode_bool(true), {0x41, 0x01}},
      {encode_term_id(0), {0x40}},
      {encode_term_id(256), {0x42, 0x00, 0x01}},
  };
  for (const auto& c : cases) EXPECT_EQ(Bytes(c.op.span().begin(), c.op.span().end()), c.want);
  Ipv6Octets ip{};
  ip[15] = 1;
  const auto op = encode_ip_addr(ip);
  // The header byte plus the sixteen address octets. 0x50 is 0x40 with a length of 16.
  EXPECT_EQ(op.len, 17);
  EXPECT_EQ(op.bytes[0], 0x50);
}

TEST(ColumnOperation, NumbersReadBackExactly) {
  const NumericalValue values[] = {
      NumericalValue::from_i64(std::numeric_limits<std::int64_t>::min()),
      NumericalValue::from_i64(std::numeric_limits<std::int64_t>::max()),
      NumericalValue::from_i64(-300),
      NumericalValue::from_u64(std::numeric_limits<std::uint64_t>::max()),
      NumericalValue::from_u64(0),
      NumericalValue::from_f64(-0.0),
      NumericalValue::from_f64(std::numeric_limits<double>::infinity()),
  };
  for (const auto& v : values) {
    const auto op = encode_numerical(v);
    ColumnOperationReader reader(op.span());
    ColumnOperation read;
    ASSERT_TRUE(reader.next(read));
    EXPECT_FALSE(read.is_new_row);
    EXPECT_EQ(decode_numerical(read.payload), v) << v.debug();
    EXPECT_FALSE(reader.next(read));
  }
}

TEST(ColumnOperationDeathTest, MalformedOperationsAreFatal) {
  ColumnOperation op;
  const Bytes bad_kind{0x80};
  // 0x80 is no known header, 0x43 promises three payload bytes but only one follows, and a new-row
  // header of length 5 is longer than a u32 row.
  EXPECT_DEATH(ColumnOperationReader(bad_kind).next(op), "Invalid op metadata byte");
  const Bytes cut{0x43, 0x01};
  EXPECT_DEATH(ColumnOperationReader(cut).next(op), "runs past");
  const Bytes long_row{0x05, 1, 2, 3, 4, 5};
  EXPECT_DEATH(ColumnOperationReader(long_row).next(op), "longer than its value");
}

TEST(ColumnarWriter, NewWriterMemUsage) {
  ColumnarWriter writer;
  // One arena page and the six maps' four slots each.
  EXPECT_EQ(writer.mem_usage(), 1048768u);
}

TEST(ColumnarWriter, EmptyWriterWritesDirectoryAndFooter) {
  ColumnarWriter writer;
  // With no columns, the store is a 32-byte empty directory and the 20-byte footer. The footer
  // holds 32 as a u64, five rows as a u32, the 2, and the trailer.
  const Bytes data = serialize(writer, 5);
  const Parsed p = parse(data);
  EXPECT_EQ(p.directory_len, 32u);
  EXPECT_EQ(data.size(), 32u + 20u);
  EXPECT_EQ(p.num_rows, 5u);
  EXPECT_TRUE(p.keys.empty());
  EXPECT_EQ(Bytes(data.end() - 20, data.end()),
            (Bytes{32, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 2, 0, 0, 0, 0x02, 0x71, 0x77, 0x42}));
}

TEST(ColumnarWriter, NumericalTypeChoice) {
  struct Case {
    std::vector<NumericalValue> values;
    ColumnType want;
  };
  // A u64 equal to the i64 maximum picks U64, while one less picks I64. Mixing an integer with a
  // double picks F64, and so does mixing -1 with the u64 maximum, which neither integer type
  // holds.
  const Case cases[] = {
      {{NumericalValue::from_u64(1), NumericalValue::from_u64(9223372036854775807ULL)}, ColumnType::U64},
      {{NumericalValue::from_u64(1), NumericalValue::from_u64(9223372036854775806ULL)}, ColumnType::I64},
      {{NumericalValue::from_i64(-1), NumericalValue::from_i64(5)}, ColumnType::I64},
      {{NumericalValue::from_i64(1), NumericalValue::from_f64(0.5)}, ColumnType::F64},
      {{NumericalValue::from_i64(-1), NumericalValue::from_u64(std::numeric_limits<std::uint64_t>::max())},
       ColumnType::F64},
  };
  for (const auto& c : cases) {
    ColumnarWriter writer;
    for (std::uint32_t row = 0; row < c.values.size(); ++row) writer.record_numerical(row, "n", c.values[row]);
    const Parsed p = parse(serialize(writer, static_cast<std::uint32_t>(c.values.size())));
    ASSERT_EQ(p.keys.size(), 1u);
    EXPECT_EQ(p.keys[0], key_text("n", c.want));
  }
}

// I64 codes add 2^63, flipping the sign bit: -1 becomes 2^63 - 1 and 1 becomes 2^63 + 1, so the
// codes sort like the values. The F64 column turns the integer -2 into -2.0 before coding.
TEST(ColumnarWriter, ValuesReachTheCodecsAsOrderPreservingCodes) {
  ColumnarWriter writer;
  writer.record_numerical(0, "i", NumericalValue::from_i64(-1));
  writer.record_numerical(1, "i", NumericalValue::from_i64(1));
  writer.record_numerical(0, "f", NumericalValue::from_i64(-2));
  writer.record_numerical(1, "f", NumericalValue::from_f64(0.5));
  writer.record_bool(0, "b", true);
  writer.record_bool(1, "b", false);
  writer.record_datetime(0, "d", -5);
  writer.record_datetime(1, "d", 7);
  const Parsed p = parse(serialize(writer, 2));
  EXPECT_EQ(split_u64_column(p.columns.at(key_text("i", ColumnType::I64))).values,
            (std::vector<std::uint64_t>{9223372036854775807ULL, 9223372036854775809ULL}));
  EXPECT_EQ(split_u64_column(p.columns.at(key_text("f", ColumnType::F64))).values,
            (std::vector<std::uint64_t>{f64_to_u64(-2.0), f64_to_u64(0.5)}));
  EXPECT_EQ(split_u64_column(p.columns.at(key_text("b", ColumnType::Bool))).values, (std::vector<std::uint64_t>{1, 0}));
  EXPECT_EQ(split_u64_column(p.columns.at(key_text("d", ColumnType::DateTime))).values,
            (std::vector<std::uint64_t>{i64_to_u64(-5), i64_to_u64(7)}));
}

// Full needs exactly one value in every row from 0 to num_rows - 1. A gap, a late first row, or
// rows that stop short of num_rows gives Optional. Two values in any row gives Multivalued, even
// when other rows are missing. Small from_u64 values make the column I64.
TEST(ColumnarWriter, Cardinality) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> rows;  // one value each, in order
    std::uint32_t num_rows;
    Cardinality want;
  };
  const Case cases[] = {
      {"every row once", {0, 1, 2}, 3, Cardinality::Full},
      {"row skipped", {0, 2}, 3, Cardinality::Optional},
      {"two values for a row", {0, 1, 1, 2}, 3, Cardinality::Multivalued},
      {"multivalued stays after a skip", {0, 0, 2}, 4, Cardinality::Multivalued},
      {"first value at row 5", {5, 6}, 7, Cardinality::Optional},
      {"rows short of the segment", {0, 1, 2, 3, 4, 5, 6, 7}, 10, Cardinality::Optional},
  };
  for (const auto& c : cases) {
    ColumnarWriter writer;
    for (auto row : c.rows) writer.record_numerical(row, "c", NumericalValue::from_u64(row));
    const Parsed p = parse(serialize(writer, c.num_rows));
    const auto col = split_u64_column(p.columns.at(key_text("c", ColumnType::I64)));
    EXPECT_EQ(col.cardinality, c.want) << c.name;
    EXPECT_EQ(col.values.size(), c.rows.size()) << c.name;
  }
}

TEST(ColumnarWriter, OptionalIndexBytes) {
  ColumnarWriter writer;
  writer.record_numerical(3, "o", NumericalValue::from_u64(1));
  writer.record_numerical(7, "o", NumericalValue::from_u64(2));
  const Parsed p = parse(serialize(writer, 100));
  // Cardinality 1, then the optional index of rows 3 and 7 over 100 rows.
  EXPECT_EQ(split_u64_column(p.columns.at(key_text("o", ColumnType::I64))).index,
            (Bytes{0x01, 0xE4, 0x03, 0x00, 0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00}));
}

// Declared columns with no values still reach the directory with their declared type: "d" stays
// U64, where recorded small numbers would have chosen I64. The u64 column is Optional with no
// values.
TEST(ColumnarWriter, DeclaredColumnWithoutValuesIsAnEmptyOptionalColumn) {
  ColumnarWriter writer;
  writer.declare_column_type("d", ColumnType::U64, false);
  writer.declare_column_type("s", ColumnType::Str, false);
  const Parsed p = parse(serialize(writer, 10));
  ASSERT_EQ(p.keys, (std::vector<std::string>{key_text("d", ColumnType::U64), key_text("s", ColumnType::Str)}));
  const auto d = split_u64_column(p.columns.at(p.keys[0]));
  EXPECT_EQ(d.index, (Bytes{0x01, 0x8A, 0x00, 0x00}));
  EXPECT_TRUE(d.values.empty());
  const Bytes& s = p.columns.at(p.keys[1]);
  EXPECT_EQ(read_u32_le(s.data() + s.size() - 4), 32u);  // an empty dictionary
  const auto st = split_term_column(s);
  EXPECT_TRUE(st.terms.empty());
  EXPECT_TRUE(st.ordinals.values.empty());
}

// Keys sort by name and then by type, so "a" as I64 comes before "a" as Str, which comes before
// "a.b" and then "b". The name containing a zero byte produces no column.
TEST(ColumnarWriter, ColumnsComeOutInKeyOrder) {
  ColumnarWriter writer;
  writer.record_numerical(0, "b", NumericalValue::from_u64(1));
  writer.record_str(0, "a", "x");
  writer.record_numerical(0, "a.b", NumericalValue::from_u64(1));
  writer.record_numerical(0, "a", NumericalValue::from_u64(1));
  writer.record_numerical(0, std::string_view("z\0z", 3), NumericalValue::from_u64(1));
  const Parsed p = parse(serialize(writer, 1));
  EXPECT_EQ(p.keys, (std::vector<std::string>{key_text("a", ColumnType::I64), key_text("a", ColumnType::Str),
                                              key_text("a.b", ColumnType::I64), key_text("b", ColumnType::I64)}));
}

// Ordinals follow the byte order of the terms, not the order they were recorded. The s dictionary
// is a=0, b=1, c=2, so b,a,c,b gives 1,0,2,1. The empty term sorts first and takes ordinal 0.
TEST(ColumnarWriter, TermsGetOrdinalsInByteOrder) {
  ColumnarWriter writer;
  const char* terms[] = {"b", "a", "c", "b"};
  for (std::uint32_t row = 0; row < 4; ++row) writer.record_str(row, "s", terms[row]);
  writer.record_str(0, "t", "ab");
  writer.record_str(1, "t", "a");
  writer.record_str(2, "t", "");
  const Parsed p = parse(serialize(writer, 4));
  const auto s = split_term_column(p.columns.at(key_text("s", ColumnType::Str)));
  EXPECT_EQ(s.terms, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(s.ordinals.values, (std::vector<std::uint64_t>{1, 0, 2, 1}));
  const auto t = split_term_column(p.columns.at(key_text("t", ColumnType::Str)));
  EXPECT_EQ(t.terms, (std::vector<std::string>{"", "a", "ab"}));
  EXPECT_EQ(t.ordinals.values, (std::vector<std::uint64_t>{2, 1, 0}));
}

TEST(ColumnarWriter, StrAndBytesOfOneNameAreSeparate) {
  ColumnarWriter writer;
  writer.record_str(0, "x", "s");
  const Bytes raw{0xFF, 0x00};
  writer.record_bytes(0, "x", raw);
  writer.record_bytes(1, "x", Bytes{0x01});
  const Parsed p = parse(serialize(writer, 2));
  // The Bytes key sorts before the Str key of the same name. The Bytes dictionary orders 0x01
  // before 0xFF 0x00, so row 0 gets ordinal 1 and row 1 gets ordinal 0.
  ASSERT_EQ(p.keys, (std::vector<std::string>{key_text("x", ColumnType::Bytes), key_text("x", ColumnType::Str)}));
  EXPECT_EQ(split_term_column(p.columns.at(p.keys[0])).terms, (std::vector<std::string>{"\x01", std::string("\xFF\0", 2)}));
  EXPECT_EQ(split_term_column(p.columns.at(p.keys[0])).ordinals.values, (std::vector<std::uint64_t>{1, 0}));
  EXPECT_EQ(split_term_column(p.columns.at(p.keys[1])).terms, (std::vector<std::string>{"s"}));
}

TEST(ColumnarWriter, SortFlagOrdersTheValuesOfARow) {
  for (bool sorted : {true, false}) {
    ColumnarWriter writer;
    writer.declare_column_type("s", ColumnType::Str, sorted);
    writer.record_str(0, "s", "z");
    writer.record_str(0, "s", "a");
    writer.record_str(1, "s", "m");
    const Parsed p = parse(serialize(writer, 2));
    const auto s = split_term_column(p.columns.at(key_text("s", ColumnType::Str)));
    EXPECT_EQ(s.ordinals.cardinality, Cardinality::Multivalued);
    // The dictionary is a=0, m=1, z=2. With sorting, row 0 reads {a, z}, that is 0,2. Without it,
    // row 0 keeps its recording order z,a, that is 2,0.
    EXPECT_EQ(s.ordinals.values, sorted ? (std::vector<std::uint64_t>{0, 2, 1}) : (std::vector<std::uint64_t>{2, 0, 1}));
  }
}

TEST(ColumnarWriter, OutputErrorStopsSerialization) {
  struct FailingSink {
    std::size_t budget;
    // Fails any write larger than the remaining budget. A budget of 0, 3 or 40 makes serialization
    // fail at a different point, and the sink's error kind must come back from serialize.
    std::expected<void, IoError> write(std::span<const std::uint8_t> bytes) {
      if (bytes.size() > budget) return std::unexpected(IoError(IoErrorKind::StorageFull, "full"));
      budget -= bytes.size();
      return {};
    }
  };
  for (std::size_t budget : {0, 3, 40}) {
    ColumnarWriter writer;
    for (std::uint32_t row = 0; row < 100; ++row) writer.record_str(row, "s", std::to_string(row));
    FailingSink sink{budget};
    auto r = writer.serialize(100, sink);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), IoErrorKind::StorageFull);
  }
}

// Each block must abort: declaring U64 after a negative i64 was recorded, recording a u64 into a
// column declared I64, setting the sort flag on I64, and declaring I64 and then F64 for one name.
TEST(ColumnarWriterDeathTest, MisuseIsFatal) {
  EXPECT_DEATH(
      {
        ColumnarWriter w;
        w.record_numerical(0, "n", NumericalValue::from_i64(-1));
        w.declare_column_type("n", ColumnType::U64, false);
      },
      "is_type_accepted");
  EXPECT_DEATH(
      {
        ColumnarWriter w;
        w.declare_column_type("n", ColumnType::I64, false);
        w.record_numerical(0, "n", NumericalValue::from_u64(5));
      },
      "Input type forbidden. This column has been forced to type I64, received U64\\(5\\)");
  EXPECT_DEATH(
      {
        ColumnarWriter w;
        w.declare_column_type("n", ColumnType::I64, true);
      },
      "sort_values_within_row is only allowed for Bytes and Str columns");
  EXPECT_DEATH(
      {
        ColumnarWriter w;
        w.declare_column_type("n", ColumnType::I64, false);
        w.declare_column_type("n", ColumnType::F64, false);
      },
      "is_type_accepted");
}

// Unlike the U64 case, declaring F64 after integer values is allowed, and the stored -1 is read
// back as -1.0.
TEST(ColumnarWriter, DeclaringF64AfterIntegersIsAccepted) {
  ColumnarWriter writer;
  writer.record_numerical(0, "n", NumericalValue::from_i64(-1));
  writer.declare_column_type("n", ColumnType::F64, false);
  const Parsed p = parse(serialize(writer, 1));
  EXPECT_EQ(split_u64_column(p.columns.at(key_text("n", ColumnType::F64))).values,
            (std::vector<std::uint64_t>{f64_to_u64(-1.0)}));
}

}  // namespace
}  // namespace sorvik
