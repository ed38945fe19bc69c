// Opening column stores: footer checks, name lookups over the directory,
// and damaged data answered with errors; and numbers read from text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "search/columnar/column.h"
#include "search/columnar/columnar_reader.h"
#include "search/columnar/columnar_serializer.h"
#include "search/columnar/columnar_writer.h"
#include "search/common/coding.h"
#include "search/sstable/sink.h"
#include "search/sstable/sstable_writer.h"

namespace sorvik {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// "a" holds both a U64 and a Str; 2^63 is recorded through from_u64 because it does not fit in
// i64. "a.b" and "ab" share a prefix with "a" to test exact name lookup. "b" has a value only in
// row 1 of 2.
Bytes sample_store() {
  ColumnarWriter writer;
  writer.record_numerical(0, "a", NumericalValue::from_u64(1ULL << 63));
  writer.record_str(0, "a", "x");
  writer.record_numerical(0, "a.b", NumericalValue::from_i64(1));
  writer.record_numerical(0, "ab", NumericalValue::from_i64(1));
  writer.record_bool(1, "b", true);
  Bytes out;
  VectorSink sink{&out};
  EXPECT_TRUE(writer.serialize(2, sink).has_value());
  return out;
}

// Column data, then a directory of the given keys and ranges, then a
// footer: stores the writer would never make.
Bytes hand_made_store(const Bytes& column_data, const std::vector<std::pair<Bytes, ByteRange>>& entries,
                      std::uint32_t num_rows = 1) {
  Bytes directory;
  {
    // The directory maps each key to its byte range within the column data.
    SSTableWriter<RangeValues> table(sstable_vector_sink(directory));
    for (const auto& [key, range] : entries) EXPECT_TRUE(table.insert(key, range).has_value());
    EXPECT_TRUE(std::move(table).finish().has_value());
  }
  // Layout: column data, then the directory, then a 20-byte footer of directory length (u64), row
  // count, version 2 and the magic number (u32 each).
  Bytes out = column_data;
  out.insert(out.end(), directory.begin(), directory.end());
  append_u64_le(out, directory.size());
  append_u32_le(out, num_rows);
  append_u32_le(out, 2);
  append_u32_le(out, kColumnarMagic);
  return out;
}

// Returns an empty string when the store opens.
std::string open_error(const Bytes& data) {
  auto reader = ColumnarReader::open(OwnedBytes(data));
  return reader ? std::string() : reader.error().display();
}

TEST(ColumnarReader, FooterChecks) {
  const Bytes good = sample_store();
  EXPECT_EQ(open_error(good), "");
  Bytes v3 = good;
  // size - 8 is the low byte of the little-endian version field, so this sets version 3, which is
  // refused.
  v3[v3.size() - 8] = 3;
  EXPECT_EQ(open_error(v3), "Invalid data");
  for (std::size_t i = 0; i < 4; ++i) {
    Bytes bad_magic = good;
    // Flipping one bit in any of the four magic bytes must be refused.
    bad_magic[bad_magic.size() - 4 + i] ^= 0x10;
    EXPECT_EQ(open_error(bad_magic), "Invalid data") << i;
  }
  Bytes v1 = good;
  // Version 1 still opens, and the reader reports it.
  v1[v1.size() - 8] = 1;
  auto reader = ColumnarReader::open(OwnedBytes(v1));
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->format_version(), 1u);
  EXPECT_EQ(reader->num_rows(), 2u);

  // 19 bytes are fewer than the 20-byte footer.
  EXPECT_NE(open_error(Bytes(good.end() - 19, good.end())), "");
  Bytes long_directory = good;
  // size - 20 is the directory length field; setting it to the whole file size makes the directory
  // longer than the data before the footer.
  put_u64_le(long_directory.data() + long_directory.size() - 20, good.size());
  EXPECT_EQ(open_error(long_directory), "column directory longer than the columnar data");
}

TEST(ColumnarReader, ReadColumnsByName) {
  auto reader = ColumnarReader::open(OwnedBytes(sample_store()));
  ASSERT_TRUE(reader.has_value());
  auto a = reader->read_columns("a");
  ASSERT_TRUE(a.has_value());
  // Only the two columns named exactly "a" match; neither "a.b" nor "ab" does.
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ((*a)[0].column_type(), ColumnType::U64);
  EXPECT_EQ((*a)[1].column_type(), ColumnType::Str);
  EXPECT_TRUE(reader->read_columns("none")->empty());
  EXPECT_TRUE(reader->read_columns("")->empty());
  EXPECT_EQ(reader->read_columns("a.b")->size(), 1u);

  auto b = (*reader->read_columns("b"))[0].open();
  ASSERT_TRUE(b.has_value());
  const auto& bools = std::get<Column<bool>>(*b);
  EXPECT_EQ(bools.first(0), std::nullopt);
  EXPECT_EQ(bools.first(1), true);
  // Beyond the rows: nothing, not a read past the values.
  EXPECT_EQ(bools.first(1000), std::nullopt);

  auto all = reader->iter_columns();
  ASSERT_TRUE(all.has_value());
  std::vector<std::string> names;
  for (const auto& [name, h] : *all) names.push_back(name + ":" + std::string(column_type_name(h.column_type())));
  // Columns are listed by key: name, then type. "a.b" comes before "ab" because '.' sorts below
  // 'b'.
  EXPECT_EQ(names, (std::vector<std::string>{"a:U64", "a:Str", "a.b:I64", "ab:I64", "b:Bool"}));
}

TEST(ColumnarReader, PrefixUpperBound) {
  struct Case {
    Bytes prefix;
    std::optional<Bytes> want;
  };
  const Case cases[] = {
      {{0x61, 0xFF, 0xFF}, Bytes{0x62}},
      {{0xFF, 0xFF}, std::nullopt},
      {{}, std::nullopt},
      {{0x61, 0x00}, Bytes{0x61, 0x01}},
  };
  // Trailing 0xFF bytes are dropped and the last remaining byte is incremented; an empty prefix or
  // an all-0xFF one has no upper bound.
  for (const auto& c : cases) EXPECT_EQ(prefix_upper_bound(c.prefix), c.want);
}

TEST(ColumnarReader, DamagedDirectoriesAreErrors) {
  const Bytes col(8, 0);
  struct Case {
    std::vector<std::pair<Bytes, ByteRange>> entries;
    std::string lookup;
    std::string want;
  };
  // Keys are the name, a zero byte, then a one-byte type code. Code 9 is unknown, and the range 0
  // to 9 runs past the 8 data bytes.
  const Case cases[] = {
      {{{bytes_of(std::string("x\0\x09", 3)), {0, 8}}}, "x", "Unknown column code `9`"},
      {{{bytes_of(std::string("x\0\x01", 3)), {0, 9}}}, "x", "column range outside the column data"},
  };
  for (const auto& c : cases) {
    auto reader = ColumnarReader::open(OwnedBytes(hand_made_store(col, c.entries)));
    // Damage in a directory entry does not stop the store from opening; it surfaces when the
    // column is looked up or when columns are listed.
    ASSERT_TRUE(reader.has_value());
    auto handles = reader->read_columns(c.lookup);
    ASSERT_FALSE(handles.has_value());
    EXPECT_EQ(handles.error().display(), c.want);
    EXPECT_EQ(handles.error().kind(), IoErrorKind::InvalidData);
    EXPECT_FALSE(reader->iter_columns().has_value());
  }
  auto no_separator = ColumnarReader::open(OwnedBytes(hand_made_store(col, {{bytes_of("x"), {0, 8}}})));
  ASSERT_TRUE(no_separator.has_value());
  // A key with no zero byte cannot be split into name and type.
  EXPECT_EQ(no_separator->iter_columns().error().display(), "column key without its separator");
  auto invalid_utf8 = ColumnarReader::open(OwnedBytes(hand_made_store(col, {{bytes_of(std::string("\xFF\0\x01", 3)), {0, 8}}})));
  // A name that is not valid UTF-8 is listed with the replacement character in its place.
  EXPECT_EQ((*invalid_utf8->iter_columns())[0].first, "\xEF\xBF\xBD");
}

std::string column_error(ColumnType type, const Bytes& column) {
  // Wraps the raw bytes as a column of 2 rows of the given type.
  ColumnHandle handle(FileSlice::from_bytes(OwnedBytes(column)), 2, type);
  auto opened = handle.open();
  return opened ? std::string() : opened.error().display();
}

TEST(ColumnHandle, DamagedColumnsAreErrors) {
  // A Full index (one byte), then what follows, then L = 1.
  auto full_column = [](Bytes values) {
    Bytes out{0x00};
    out.insert(out.end(), values.begin(), values.end());
    append_u32_le(out, 1);
    return out;
  };
  // A Full bitpacked column of 2 rows of width 8: codec 0, stats
  // (min 0, gcd 1, amplitude 255, rows 2), then the packed bytes.
  const Bytes u64_values{0x00, 0x80, 0x81, 0xFF, 0x81, 0x82, 0x01, 0x02};
  EXPECT_EQ(column_error(ColumnType::U64, full_column(u64_values)), "");
  struct Case {
    ColumnType type;
    Bytes column;
    std::string want;
  };
  Bytes long_index = full_column(u64_values);
  // The trailing index length is set to 100, more than the whole column.
  put_u32_le(long_index.data() + long_index.size() - 4, 100);
  Bytes str_column = full_column(u64_values);
  // An extra trailing u32 of 1000 makes the Str column's dictionary longer than the column.
  append_u32_le(str_column, 1000);
  Bytes gcd_zero = u64_values;
  // Byte 2 is the GCD; 0x80 is a terminated VInt of value 0.
  gcd_zero[2] = 0x80;
  Bytes wide = {0x00, 0x80, 0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x82, 0x01};
  const Case cases[] = {
      {ColumnType::U64, {1, 2, 3}, "column shorter than its column index length"},
      {ColumnType::U64, long_index, "column index longer than the column"},
      {ColumnType::Str, str_column, "dictionary longer than the column"},
      {ColumnType::U64, full_column(gcd_zero), "GCD of 0 is forbidden"},
      {ColumnType::IpAddr, full_column({0x05, 0x02}), "Unknown code `2.`"},
      {ColumnType::IpAddr, full_column({0x05}), "failed to fill whole buffer"},
      {ColumnType::IpAddr, full_column({0x05, 0x05}), "Reach end of buffer while reading VInt"},
      {ColumnType::U64, {}, "column shorter than its column index length"},
  };
  // The VInt of the value count ends on a byte with its high bit set; 0x05
  // alone does not end it, so put a terminated one in the first two cases.
  for (const auto& c : cases) {
    Bytes column = c.column;
    if (c.type == ColumnType::IpAddr && c.want != "Reach end of buffer while reading VInt") {
      column[1] = 0x85;
    }
    EXPECT_EQ(column_error(c.type, column), c.want) << c.want;
  }
  // The message is not pinned; opening this column only has to fail.
  EXPECT_NE(column_error(ColumnType::U64, full_column(wide)), "");
}

TEST(ColumnHandle, OptionalIndexMustMatchItsValues) {
  // Optional index of 4 rows with rows 1 and 3 holding a value, but a
  // values section of one value.
  Bytes column{0x01, 0x84, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00};
  // Length of the index bytes alone, appended as the column's trailer after the values.
  const auto index_len = static_cast<std::uint32_t>(column.size());
  const Bytes one_value{0x00, 0x87, 0x81, 0x80, 0x81};
  column.insert(column.end(), one_value.begin(), one_value.end());
  append_u32_le(column, index_len);
  EXPECT_EQ(column_error(ColumnType::U64, column), "optional column index does not match its values");
}

TEST(ColumnHandle, IpAddrColumns) {
  ColumnarWriter writer;
  Ipv6Octets high{}, low{};
  high[0] = 0x20;
  low[15] = 7;
  writer.record_ip_addr(0, "ip", high);
  writer.record_ip_addr(1, "ip", low);
  Bytes out;
  VectorSink sink{&out};
  ASSERT_TRUE(writer.serialize(2, sink).has_value());
  auto reader = ColumnarReader::open(OwnedBytes(out));
  ASSERT_TRUE(reader.has_value());
  const auto handle = (*reader->read_columns("ip"))[0];
  EXPECT_EQ(handle.column_type(), ColumnType::IpAddr);
  // Full index (1 byte), then the value count 2 as a VInt and codec 1.
  auto bytes = handle.file_slice().read_bytes();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(Bytes(bytes->data(), bytes->data() + 3), (Bytes{0x00, 0x82, 0x01}));
  // The trailer gives an index length of 1, the single byte of the Full index.
  EXPECT_EQ(read_u32_le(bytes->data() + bytes->len() - 4), 1u);

  auto typed = handle.open();
  ASSERT_TRUE(typed.has_value());
  const auto& ips = std::get<Column<IpAddrValue>>(*typed);
  // The octets are read big-endian, so 0x20 in the first octet becomes the value 0x20 << 120.
  EXPECT_TRUE(ips.first(0) == IpAddrValue{0x20} << 120);
  EXPECT_TRUE(ips.first(1) == IpAddrValue{7});
  // As u64 codes the addresses keep their order.
  auto codes = handle.open_as_u64();
  ASSERT_TRUE(codes.has_value());
  // The high address gets the greater code, as its address value is greater.
  EXPECT_GT(codes->first(0), codes->first(1));
}

TEST(NumericalValue, FromText) {
  struct Case {
    const char* text;
    std::optional<NumericalValue> want;
  };
  // The cases show the rule: a whole number that fits in i64 becomes I64, else one that fits in
  // u64 becomes U64, else F64. So "3.0" gives 3, "1e19" gives U64, "-1e19" gives F64, and the u64
  // maximum is parsed exactly.
  const Case cases[] = {
      {"42", NumericalValue::from_i64(42)},
      {"-7", NumericalValue::from_i64(-7)},
      {"+5", NumericalValue::from_i64(5)},
      {"-0", NumericalValue::from_i64(0)},
      {"18446744073709551615", NumericalValue::from_u64(18446744073709551615ULL)},
      {"9223372036854775808", NumericalValue::from_u64(9223372036854775808ULL)},
      {"-9223372036854775809", NumericalValue::from_i64(std::numeric_limits<std::int64_t>::min())},
      {"1e3", NumericalValue::from_i64(1000)},
      {"3.0", NumericalValue::from_i64(3)},
      {"2.5", NumericalValue::from_f64(2.5)},
      {"-1e19", NumericalValue::from_f64(-1e19)},
      {"1e19", NumericalValue::from_u64(10000000000000000000ULL)},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"1x", std::nullopt},
      {"inf", NumericalValue::from_f64(std::numeric_limits<double>::infinity())},
      {"-Infinity", NumericalValue::from_f64(-std::numeric_limits<double>::infinity())},
  };
  for (const auto& c : cases) {
    const auto got = NumericalValue::from_text(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    // A mismatch prints the parsed value through debug.
    if (got) EXPECT_EQ(*got, *c.want) << c.text << " " << got->debug();
  }
  // NaN is checked with isnan and not by equality, since NaN compares unequal to itself.
  const auto nan = NumericalValue::from_text("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_EQ(nan->type, NumericalType::F64);
  EXPECT_TRUE(std::isnan(nan->f64));
  EXPECT_EQ(NumericalValue::from_i64(-3).debug(), "I64(-3)");
  // A whole f64 is printed with its ".0", unlike an integer.
  EXPECT_EQ(NumericalValue::from_f64(2.0).debug(), "F64(2.0)");
}

}  // namespace
}  // namespace sorvik
