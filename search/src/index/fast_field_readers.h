// The fast-field columns of one segment: the segment's column store, opened
// with the schema that names its fields. Opening reads only the store's
// footer and directory index; a column is read when its handle is opened.
//
// Columns are looked up by a field path: a field name, and for a JSON
// field a path inside it after an unescaped "." ("attrs.size").
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "search/columnar/columnar_reader.h"
#include "search/common/file_slice.h"
#include "search/common/io_error.h"
#include "search/src/error.h"
#include "search/src/schema/schema.h"

namespace sorvik {

class FastFieldReaders {
 public:
  // A store whose footer or directory does not fit its bytes is an error.
  static std::expected<FastFieldReaders, IoError> open(FileSlice file, const Schema& schema);

  // The column name a path is stored under: nothing when no field matches
  // or a path continues past a field that is not a JSON object; the
  // InvalidArgument "Field "<path>" is not configured as fast field" (the
  // path quoted with escapes) for a field that is not fast.
  EngineResult<std::optional<std::string>> resolve_field_path(std::string_view field_path) const;

  // The path's column of that type; nothing when there is none. Errors of
  // resolve_field_path; IoError when the directory cannot be read.
  EngineResult<std::optional<ColumnHandle>> typed_column(std::string_view field_path, ColumnType type) const;

  // The first column of the path (ascending type code) whose type is
  // accepted (any, without a list), opened as its order-preserving u64
  // codes, with its type. IoError when it cannot be opened.
  EngineResult<std::optional<std::pair<Column<std::uint64_t>, ColumnType>>> u64_column_for_types(
      std::optional<std::span<const ColumnType>> accepted, std::string_view field_path) const;
  EngineResult<std::optional<StrColumn>> string_column(std::string_view field_path) const;
  EngineResult<std::optional<BytesColumn>> bytes_column(std::string_view field_path) const;

  const ColumnarReader& columnar() const { return columnar_; }

 private:
  FastFieldReaders(ColumnarReader columnar, Schema schema) : columnar_(std::move(columnar)), schema_(std::move(schema)) {}
  ColumnarReader columnar_;
  Schema schema_;
};

// The columns every segment of the schema has whatever its documents: one
// per fast field in schema order (JSON fields make theirs from the data).
std::vector<std::pair<std::string, ColumnType>> required_fast_columns(const Schema& schema);

}  // namespace sorvik

namespace sorvik {

// The path's IP address column, opened; nothing for an unknown field or a
// field without one. Errors of typed_column; a column that cannot be
// opened is an IoError.
EngineResult<std::optional<Column<IpAddrValue>>> open_ip_column_for_range(const FastFieldReaders& readers,
                                                                          std::string_view field_path);

}  // namespace sorvik
