/*
 * Resolves schema field paths to column names in a segment's columnar fast-field data and opens
 * those columns by type. resolve_field_path is the shared first step: nullopt means no column can
 * exist, and an error means the field is not fast. The typed lookups then read every column under
 * that name and pick the one matching the requested type.
 */
#include "search/src/index/fast_field_readers.h"

#include "search/common/debug_text.h"
#include "search/src/schema/json_path.h"

namespace sorvik {

std::expected<FastFieldReaders, IoError> FastFieldReaders::open(FileSlice file, const Schema& schema) {
  auto columnar = ColumnarReader::open(std::move(file));
  if (!columnar) return std::unexpected(columnar.error());
  return FastFieldReaders(std::move(*columnar), schema);
}

EngineResult<std::optional<std::string>> FastFieldReaders::resolve_field_path(std::string_view field_path) const {
  auto found = schema_.find_field_with_path(field_path);
  // A path that names no schema field has no column.
  if (!found) return std::nullopt;
  const auto& [field, json_path] = *found;
  const FieldEntry& entry = schema_.get_field_entry(field);
  const auto* json = std::get_if<JsonObjectOptions>(&entry.field_type.options());
  // A remainder after the field is only resolved inside a JSON object field; on any other field
  // there is no column.
  if (json == nullptr && !json_path.empty()) return std::nullopt;
  if (!entry.is_fast()) {
    return std::unexpected(EngineError::invalid_argument("Field " + debug_quote(field_path) +
                                                         " is not configured as fast field"));
  }
  // A plain field's column carries the field's name; a JSON path maps to a column name built from
  // the field name, the remainder and the object's expand-dots setting.
  if (json_path.empty()) return std::optional<std::string>(entry.name);
  return std::optional<std::string>(json_column_name(entry.name, json_path, json->expand_dots_enabled));
}

EngineResult<std::optional<ColumnHandle>> FastFieldReaders::typed_column(std::string_view field_path,
                                                                         ColumnType type) const {
  auto name = resolve_field_path(field_path);
  if (!name) return std::unexpected(name.error());
  if (!*name) return std::nullopt;
  // A name can hold several columns of different types; the first of the requested type wins, and
  // none of that type gives nullopt.
  auto columns = columnar_.read_columns(**name);
  if (!columns) return std::unexpected(EngineError(columns.error()));
  for (auto& column : *columns) {
    if (column.column_type() == type) return std::optional<ColumnHandle>(std::move(column));
  }
  return std::nullopt;
}

EngineResult<std::optional<std::pair<Column<std::uint64_t>, ColumnType>>> FastFieldReaders::u64_column_for_types(
    std::optional<std::span<const ColumnType>> accepted, std::string_view field_path) const {
  auto name = resolve_field_path(field_path);
  if (!name) return std::unexpected(name.error());
  if (!*name) return std::nullopt;
  auto columns = columnar_.read_columns(**name);
  if (!columns) return std::unexpected(EngineError(columns.error()));
  for (const auto& column : *columns) {
    // With no accepted list every column qualifies; the first qualifying column is opened as u64
    // and returned with its type, and a failure to open it ends the search with an error rather
    // than trying the next column.
    if (accepted && std::find(accepted->begin(), accepted->end(), column.column_type()) == accepted->end()) continue;
    auto opened = column.open_as_u64();
    if (!opened) return std::unexpected(EngineError(opened.error()));
    return std::optional(std::pair(std::move(*opened), column.column_type()));
  }
  return std::nullopt;
}

namespace {

template <class C>
EngineResult<std::optional<C>> open_dictionary_column(const EngineResult<std::optional<ColumnHandle>>& handle) {
  if (!handle) return std::unexpected(handle.error());
  if (!*handle) return std::nullopt;
  auto opened = (*handle)->open();
  if (!opened) return std::unexpected(EngineError(opened.error()));
  if (auto* column = std::get_if<C>(&*opened)) return std::optional<C>(std::move(*column));
  return std::nullopt;
}

}  // namespace

EngineResult<std::optional<StrColumn>> FastFieldReaders::string_column(std::string_view field_path) const {
  return open_dictionary_column<StrColumn>(typed_column(field_path, ColumnType::Str));
}

EngineResult<std::optional<BytesColumn>> FastFieldReaders::bytes_column(std::string_view field_path) const {
  return open_dictionary_column<BytesColumn>(typed_column(field_path, ColumnType::Bytes));
}

// Lists, for each fast field, the column type expected for it; text and facet fields both map to
// Str.
std::vector<std::pair<std::string, ColumnType>> required_fast_columns(const Schema& schema) {
  std::vector<std::pair<std::string, ColumnType>> out;
  for (const FieldEntry& entry : schema.fields()) {
    if (!entry.is_fast()) continue;
    std::optional<ColumnType> type;
    switch (entry.field_type.kind()) {
      case FieldTypeKind::Str:
      case FieldTypeKind::Facet: type = ColumnType::Str; break;
      case FieldTypeKind::U64: type = ColumnType::U64; break;
      case FieldTypeKind::I64: type = ColumnType::I64; break;
      case FieldTypeKind::F64: type = ColumnType::F64; break;
      case FieldTypeKind::Bool: type = ColumnType::Bool; break;
      case FieldTypeKind::Date: type = ColumnType::DateTime; break;
      case FieldTypeKind::Bytes: type = ColumnType::Bytes; break;
      case FieldTypeKind::IpAddr: type = ColumnType::IpAddr; break;
      // JSON object fields contribute no entry.
      case FieldTypeKind::JsonObject: break;
    }
    if (type) out.emplace_back(entry.name, *type);
  }
  return out;
}

}  // namespace sorvik

namespace sorvik {

// Opens a path's IpAddr column and unwraps it as Column<IpAddrValue>; absence and a different
// column variant both give nullopt.
EngineResult<std::optional<Column<IpAddrValue>>> open_ip_column_for_range(const FastFieldReaders& readers,
                                                                          std::string_view field_path) {
  auto handle = readers.typed_column(field_path, ColumnType::IpAddr);
  if (!handle) return std::unexpected(handle.error());
  if (!*handle) return std::nullopt;
  auto opened = (*handle)->open();
  if (!opened) return std::unexpected(EngineError(opened.error()));
  if (auto* column = std::get_if<Column<IpAddrValue>>(&*opened)) return std::optional(std::move(*column));
  return std::nullopt;
}

}  // namespace sorvik
