/*
 * Opens columns by peeling sections off the end: a trailing u32 length says where a leading
 * section stops, and the part before it and the bytes between it and the length are opened
 * separately. Numeric, bool and date-time columns split into a column index and a values section.
 * IP columns skip a compact-space header before their values. Bytes and str columns first split
 * off their dictionary and open the rest as a u64 column of term ordinals. A failed step's error
 * is returned and nothing after it is opened.
 */
#include "search/columnar/column.h"

#include <span>
#include <string>

#include "search/columnar/column_error.h"
#include "search/columnar/compact_space.h"
#include "search/columnar/u64_codecs.h"
#include "search/common/coding.h"
#include "search/common/file_slice.h"

namespace sorvik {
namespace {

using columnar::corrupt;

// Splits off the trailing u32 LE length n and checks that n bytes lie
// before it: (the n bytes, the bytes between them and the length).
std::expected<std::pair<OwnedBytes, OwnedBytes>, IoError> split_trailing_len(const OwnedBytes& bytes,
                                                                             const char* what) {
  // With 30 bytes ending in n = 10, body is 26 and the parts are the first 10 bytes and the 16
  // that follow up to the length; n = 27 is rejected, and n = 0 gives an empty first part.
  if (bytes.len() < 4) return std::unexpected(corrupt(std::string("column shorter than its ") + what + " length"));
  const std::size_t body = bytes.len() - 4;
  const std::uint32_t n = read_u32_le(bytes.data() + body);
  if (n > body) return std::unexpected(corrupt(std::string(what) + " longer than the column"));
  return std::pair{bytes.slice(0, n), bytes.slice(n, body)};
}

// An optional index holds exactly one value per row that has one.
std::expected<void, IoError> check_index_against_values(const ColumnIndex& index, std::uint32_t num_values) {
  // Only optional indexes are compared with the value count here; other kinds pass.
  if (index.kind() == ColumnIndex::Kind::Optional && index.as_optional().num_non_null_rows() != num_values) {
    return std::unexpected(corrupt("optional column index does not match its values"));
  }
  return {};
}

// The column index section, then the values section opened by
// open_values (OwnedBytes -> shared values of T, or an error).
template <class T, class OpenValues>
std::expected<Column<T>, IoError> open_column_with(OwnedBytes bytes, std::uint32_t format_version,
                                                   OpenValues open_values) {
  auto parts = split_trailing_len(bytes, "column index");
  if (!parts) return std::unexpected(parts.error());
  // The index is opened before the values, so a damaged index fails without touching the values
  // section.
  auto index = open_column_index(std::move(parts->first), format_version);
  if (!index) return std::unexpected(index.error());
  auto values = open_values(std::move(parts->second));
  if (!values) return std::unexpected(values.error());
  // The check needs both halves opened, because the value count comes from the opened values.
  if (auto r = check_index_against_values(*index, (*values)->value_count()); !r) return std::unexpected(r.error());
  return Column<T>{std::move(*index), std::move(*values)};
}

template <class T>
std::expected<Column<T>, IoError> open_column(OwnedBytes bytes, std::uint32_t format_version) {
  return open_column_with<T>(std::move(bytes), format_version, load_column_values<T>);
}

// A 128-bit values section: its header, then the compact-space body opened
// by open_body.
template <class OpenBody>
auto compact_space_section(OpenBody open_body) {
  // The lambda's return type is open_body's, so the header error is rewrapped as that type's
  // unexpected and one wrapper serves both the address and the code openers.
  return [open_body](OwnedBytes section) -> decltype(open_body(OwnedBytes())) {
    auto body = skip_compact_space_header(std::move(section));
    if (!body) return std::unexpected(body.error());
    return open_body(std::move(*body));
  };
}

}  // namespace

ColumnType typed_column_type(const TypedColumn& column) {
  constexpr ColumnType kTypes[] = {ColumnType::Bool,   ColumnType::I64,      ColumnType::U64,   ColumnType::F64,
                                   ColumnType::IpAddr, ColumnType::DateTime, ColumnType::Bytes, ColumnType::Str};
  // Indexed by the variant alternative, so this array must list the types in the order of
  // TypedColumn's alternatives.
  return kTypes[column.index()];
}

std::expected<Column<std::int64_t>, IoError> open_i64_column(OwnedBytes bytes, std::uint32_t format_version) {
  return open_column<std::int64_t>(std::move(bytes), format_version);
}
std::expected<Column<std::uint64_t>, IoError> open_u64_column(OwnedBytes bytes, std::uint32_t format_version) {
  return open_column<std::uint64_t>(std::move(bytes), format_version);
}
std::expected<Column<double>, IoError> open_f64_column(OwnedBytes bytes, std::uint32_t format_version) {
  return open_column<double>(std::move(bytes), format_version);
}
std::expected<Column<bool>, IoError> open_bool_column(OwnedBytes bytes, std::uint32_t format_version) {
  return open_column<bool>(std::move(bytes), format_version);
}
std::expected<Column<DateTime>, IoError> open_date_time_column(OwnedBytes bytes, std::uint32_t format_version) {
  return open_column<DateTime>(std::move(bytes), format_version);
}

std::expected<Column<IpAddrValue>, IoError> open_ip_column(OwnedBytes bytes, std::uint32_t format_version) {
  return open_column_with<IpAddrValue>(std::move(bytes), format_version,
                                       compact_space_section(open_compact_space_values));
}

std::expected<Column<std::uint64_t>, IoError> open_ip_column_codes(OwnedBytes bytes, std::uint32_t format_version) {
  return open_column_with<std::uint64_t>(std::move(bytes), format_version,
                                         compact_space_section(open_compact_space_codes));
}

std::expected<BytesColumn, IoError> open_bytes_column(OwnedBytes bytes, std::uint32_t format_version) {
  // The dictionary is the part before the trailing length T; the rest, which ends with its own
  // index length, is read as a u64 column of ordinals with the same format version.
  auto parts = split_trailing_len(bytes, "dictionary");
  if (!parts) return std::unexpected(parts.error());
  auto dictionary = SSTableDictionary::open(FileSlice::from_bytes(std::move(parts->first)));
  if (!dictionary) return std::unexpected(dictionary.error());
  auto ords = open_u64_column(std::move(parts->second), format_version);
  if (!ords) return std::unexpected(ords.error());
  // The dictionary is held through a shared pointer so copies of the column share it.
  return BytesColumn(std::make_shared<const SSTableDictionary>(std::move(*dictionary)), std::move(*ords));
}

std::expected<StrColumn, IoError> open_str_column(OwnedBytes bytes, std::uint32_t format_version) {
  // No check of the terms is made here; the bytes column is wrapped as it stands.
  auto column = open_bytes_column(std::move(bytes), format_version);
  if (!column) return std::unexpected(column.error());
  return StrColumn(std::move(*column));
}

}  // namespace sorvik
