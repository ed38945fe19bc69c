#include "search/src/index/fast_field_readers.h"

namespace sorvik {

std::expected<FastFieldReaders, IoError> FastFieldReaders::open(FileSlice file, const Schema& schema) {
  auto columnar = ColumnarReader::open(std::move(file));
  if (!columnar) return std::unexpected(columnar.error());
  return FastFieldReaders(std::move(*columnar), schema);
}

EngineResult<std::optional<ColumnHandle>> FastFieldReaders::typed_column(std::string_view field_name,
                                                                         ColumnType type) const {
  auto field = schema_.field_by_name(field_name);
  if (!field) return std::nullopt;
  if (!schema_.get_field_entry(*field).is_fast()) {
    return std::unexpected(
        EngineError::invalid_argument("Field " + std::string(field_name) + " is not configured as fast field"));
  }
  auto columns = columnar_.read_columns(field_name);
  if (!columns) return std::unexpected(EngineError(columns.error()));
  for (auto& column : *columns) {
    if (column.column_type() == type) return std::optional<ColumnHandle>(std::move(column));
  }
  return std::nullopt;
}

}  // namespace sorvik
