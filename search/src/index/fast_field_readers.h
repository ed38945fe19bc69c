// The fast-field columns of one segment: the segment's column store, opened
// with the schema that names its fields. Opening reads only the store's
// footer and directory index; a column is read when its handle is opened.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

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

  // The field's column of that type; nothing when the schema has no such
  // field or the segment no such column. InvalidArgument "Field <name> is
  // not configured as fast field" for a field that is not fast; IoError
  // when the directory cannot be read.
  EngineResult<std::optional<ColumnHandle>> typed_column(std::string_view field_name, ColumnType type) const;

  const ColumnarReader& columnar() const { return columnar_; }

 private:
  FastFieldReaders(ColumnarReader columnar, Schema schema) : columnar_(std::move(columnar)), schema_(std::move(schema)) {}
  ColumnarReader columnar_;
  Schema schema_;
};

}  // namespace sorvik
