/*
 * Opens a column store from its end and finds columns in it without reading their bytes. open
 * reads the fixed-length footer, checks the version and magic, and splits the rest into column
 * data and a sorted-string directory. Lookups stream directory entries between key bounds, and
 * handle_of turns each key's trailing type code and its byte range into a ColumnHandle. A column's
 * bytes are read only when ColumnHandle::open or open_as_u64 is called, and each then picks an
 * opener by the stored type.
 */
#include "search/columnar/columnar_reader.h"

#include "search/columnar/column_error.h"
#include "search/columnar/columnar_serializer.h"
#include "search/common/coding.h"
#include "search/common/debug_text.h"

namespace sorvik {
namespace {

using columnar::corrupt;

// The type code that ends a key and the handle over its range.
std::expected<ColumnHandle, IoError> handle_of(std::span<const std::uint8_t> key, const ByteRange& range,
                                               const FileSlice& column_data, std::uint32_t format_version) {
  // The emptiness check has to come first, because key.back() on an empty key would read outside
  // it.
  if (key.empty()) return std::unexpected(corrupt("Empty column name."));
  const auto type = column_type_from_code(key.back());
  // key.back() is promoted to int, so the message shows the code as a decimal number.
  if (!type) return std::unexpected(corrupt("Unknown column code `" + std::to_string(key.back()) + "`"));
  // Ranges are offsets into the column data, which excludes the directory and footer; with 100
  // bytes of column data, [40, 120) or [60, 50) is rejected here before any slice is taken.
  if (range.end < range.start || range.end > column_data.len()) {
    return std::unexpected(corrupt("column range outside the column data"));
  }
  return ColumnHandle(column_data.slice(range.start, range.end), format_version, *type);
}

// Moves the opener's result into the TypedColumn alternative T; an opener error is passed on
// unchanged.
template <class T, class Open>
std::expected<TypedColumn, IoError> as_typed(OwnedBytes bytes, std::uint32_t version, Open open) {
  auto column = open(std::move(bytes), version);
  if (!column) return std::unexpected(column.error());
  return TypedColumn(std::in_place_type<T>, std::move(*column));
}

}  // namespace

std::expected<TypedColumn, IoError> ColumnHandle::open() const {
  // The handle's bytes are read here, not when the handle was made, so listing columns stays
  // cheap.
  auto bytes = bytes_.read_bytes();
  if (!bytes) return std::unexpected(bytes.error());
  const std::uint32_t v = format_version_;
  switch (type_) {
    case ColumnType::I64: return as_typed<Column<std::int64_t>>(std::move(*bytes), v, open_i64_column);
    case ColumnType::U64: return as_typed<Column<std::uint64_t>>(std::move(*bytes), v, open_u64_column);
    case ColumnType::F64: return as_typed<Column<double>>(std::move(*bytes), v, open_f64_column);
    case ColumnType::Bytes: return as_typed<BytesColumn>(std::move(*bytes), v, open_bytes_column);
    case ColumnType::Str: return as_typed<StrColumn>(std::move(*bytes), v, open_str_column);
    case ColumnType::Bool: return as_typed<Column<bool>>(std::move(*bytes), v, open_bool_column);
    case ColumnType::IpAddr: return as_typed<Column<IpAddrValue>>(std::move(*bytes), v, open_ip_column);
    case ColumnType::DateTime: return as_typed<Column<DateTime>>(std::move(*bytes), v, open_date_time_column);
  }
  // Reached only when type_ holds a value outside the listed enumerators.
  return std::unexpected(corrupt("Invalid data"));
}

std::expected<Column<std::uint64_t>, IoError> ColumnHandle::open_as_u64() const {
  auto bytes = bytes_.read_bytes();
  if (!bytes) return std::unexpected(bytes.error());
  // Numerical, bool and date-time columns share one u64 value layout, so one opener serves all
  // five; str and bytes yield their term ordinals, and IP addresses go through their own code
  // opener.
  switch (type_) {
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64:
    case ColumnType::Bool:
    case ColumnType::DateTime:
      return open_u64_column(std::move(*bytes), format_version_);
    case ColumnType::Bytes:
    case ColumnType::Str: {
      auto column = open_bytes_column(std::move(*bytes), format_version_);
      if (!column) return std::unexpected(column.error());
      return column->term_ord_column();
    }
    case ColumnType::IpAddr:
      return open_ip_column_codes(std::move(*bytes), format_version_);
  }
  return std::unexpected(corrupt("Invalid data"));
}

// Trailing 0xFF bytes are dropped and the last remaining byte is raised by one: {0x61, 0xFF} gives
// {0x62} and {0x61, 0x00} gives {0x61, 0x01}; if nothing remains, no finite bound exists.
std::optional<std::vector<std::uint8_t>> prefix_upper_bound(std::span<const std::uint8_t> prefix) {
  std::vector<std::uint8_t> bound(prefix.begin(), prefix.end());
  while (!bound.empty() && bound.back() == 0xFF) bound.pop_back();
  if (bound.empty()) return std::nullopt;
  ++bound.back();
  return bound;
}

std::expected<ColumnarReader, IoError> ColumnarReader::open(FileSlice data) {
  // Footer layout: directory length as u64 at offset 0, then num_rows, version and magic as u32 at
  // offsets 8, 12 and 16.
  if (data.len() < kColumnarFooterLen) return std::unexpected(corrupt("columnar data shorter than its footer"));
  auto [body, footer_slice] = data.split_from_end(kColumnarFooterLen);
  auto footer = footer_slice.read_bytes();
  if (!footer) return std::unexpected(footer.error());
  const std::uint8_t* f = footer->data();
  const std::uint64_t directory_len = read_u64_le(f);
  const std::uint32_t num_rows = read_u32_le(f + 8);
  const std::uint32_t version = read_u32_le(f + 12);
  const std::uint32_t magic = read_u32_le(f + 16);
  if ((version != 1 && version != 2) || magic != kColumnarMagic) return std::unexpected(corrupt("Invalid data"));
  // Checked against the body, which excludes the footer, so the split below cannot run past the
  // data.
  if (directory_len > body.len()) return std::unexpected(corrupt("column directory longer than the columnar data"));
  auto [column_data, directory_slice] = body.split_from_end(static_cast<std::size_t>(directory_len));
  auto directory = SSTable<RangeValues>::open(directory_slice);
  if (!directory) return std::unexpected(directory.error());
  // column_data starts at offset 0 of the store, matching the offsets the directory's ranges were
  // written with.
  return ColumnarReader(std::move(column_data), std::move(*directory), num_rows, version);
}

std::expected<SSTableStreamer<RangeValues>, IoError> ColumnarReader::stream_column_keys(SSTableBound lower,
                                                                                        SSTableBound upper) const {
  return directory_.stream(std::move(lower), std::move(upper));
}

std::expected<std::vector<ColumnHandle>, IoError> ColumnarReader::list_columns(SSTableStreamer<RangeValues>& stream,
                                                                               const FileSlice& column_data,
                                                                               std::uint32_t format_version) {
  std::vector<ColumnHandle> handles;
  while (true) {
    auto more = stream.advance();
    if (!more) return std::unexpected(more.error());
    // A false advance means the stream is exhausted; any error before that drops the handles
    // gathered so far.
    if (!*more) return handles;
    auto handle = handle_of(stream.key(), stream.value(), column_data, format_version);
    if (!handle) return std::unexpected(handle.error());
    handles.push_back(std::move(*handle));
  }
}

std::expected<std::vector<ColumnHandle>, IoError> ColumnarReader::read_columns(std::string_view name) const {
  // Name plus 0x00 matches only keys of exactly this name: "a" gives the prefix {0x61, 0x00},
  // which "ab" keys do not start with.
  std::vector<std::uint8_t> prefix(name.begin(), name.end());
  prefix.push_back(0);
  SSTableBound upper;
  // The prefix ends in 0x00, so a bound always exists here; for "a" it is the excluded key {0x61,
  // 0x01}.
  if (auto bound = prefix_upper_bound(prefix)) upper = SSTableBound::excluded(*bound);
  auto stream = stream_column_keys(SSTableBound::included(prefix), std::move(upper));
  if (!stream) return std::unexpected(stream.error());
  return list_columns(*stream, column_data_, format_version_);
}

std::expected<std::vector<std::pair<std::string, ColumnHandle>>, IoError> ColumnarReader::iter_columns() const {
  // Default bounds stream the whole directory.
  auto stream = stream_column_keys({}, {});
  if (!stream) return std::unexpected(stream.error());
  std::vector<std::pair<std::string, ColumnHandle>> columns;
  while (true) {
    auto more = stream->advance();
    if (!more) return std::unexpected(more.error());
    if (!*more) return columns;
    const auto key = stream->key();
    // A key needs at least the 0x00 separator and the type code, so its minimum size is 2, which
    // is an empty name.
    if (key.size() < 2 || key[key.size() - 2] != 0) return std::unexpected(corrupt("column key without its separator"));
    auto handle = handle_of(key, stream->value(), column_data_, format_version_);
    if (!handle) return std::unexpected(handle.error());
    // The name is every byte before the separator and the type code.
    const std::string_view name(reinterpret_cast<const char*>(key.data()), key.size() - 2);
    columns.emplace_back(display_path(name), std::move(*handle));
  }
}

}  // namespace sorvik
