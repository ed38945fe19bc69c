// Opening a column store (the layout is in columnar_serializer.h) from its
// end and finding columns by name without reading them.
//
// Only the footer and the directory's index are read on opening; a column's
// bytes are read when its handle is opened. Versions 1 and 2 are read; they
// differ only in the form of multivalued column indexes. Damaged data (a
// footer, directory or column range that does not fit the bytes, a key
// without its separator or with an unknown type code) answers an error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "search/columnar/column.h"
#include "search/columnar/column_type.h"
#include "search/common/file_slice.h"
#include "search/common/io_error.h"
#include "search/sstable/sstable.h"

namespace sorvik {

// A column not yet opened: its bytes, the format version of its file and
// its type. Cheap to copy; keeps the file alive on its own.
class ColumnHandle {
 public:
  ColumnHandle(FileSlice bytes, std::uint32_t format_version, ColumnType type)
      : bytes_(std::move(bytes)), format_version_(format_version), type_(type) {}

  ColumnType column_type() const { return type_; }
  std::uint32_t format_version() const { return format_version_; }
  const FileSlice& file_slice() const { return bytes_; }
  std::size_t num_bytes() const { return bytes_.len(); }

  std::expected<TypedColumn, IoError> open() const;
  // The values as their stored order-preserving u64 codes: numbers, dates
  // and bools as written, term ordinals for str and bytes columns.
  std::expected<Column<std::uint64_t>, IoError> open_as_u64() const;

 private:
  FileSlice bytes_;
  std::uint32_t format_version_;
  ColumnType type_;
};

// The smallest key above every key that starts with prefix (to be used as
// an excluded bound); nothing when the prefix is empty or all 0xFF.
std::optional<std::vector<std::uint8_t>> prefix_upper_bound(std::span<const std::uint8_t> prefix);

class ColumnarReader {
 public:
  static std::expected<ColumnarReader, IoError> open(FileSlice data);
  static std::expected<ColumnarReader, IoError> open(OwnedBytes data) {
    return open(FileSlice::from_bytes(std::move(data)));
  }

  std::uint32_t num_rows() const { return num_rows_; }
  std::uint32_t format_version() const { return format_version_; }
  std::size_t num_columns() const { return directory_.num_terms(); }

  // Every column of that name, by ascending type code; none is not an error.
  std::expected<std::vector<ColumnHandle>, IoError> read_columns(std::string_view name) const;
  // Every column with its name (invalid UTF-8 replaced), in key order.
  std::expected<std::vector<std::pair<std::string, ColumnHandle>>, IoError> iter_columns() const;

  // The directory entries between two key bounds, in key order.
  std::expected<SSTableStreamer<RangeValues>, IoError> stream_column_keys(SSTableBound lower,
                                                                          SSTableBound upper) const;
  static std::expected<std::vector<ColumnHandle>, IoError> list_columns(SSTableStreamer<RangeValues>& stream,
                                                                        const FileSlice& column_data,
                                                                        std::uint32_t format_version);

 private:
  ColumnarReader(FileSlice column_data, SSTable<RangeValues> directory, std::uint32_t num_rows,
                 std::uint32_t format_version)
      : column_data_(std::move(column_data)),
        directory_(std::move(directory)),
        num_rows_(num_rows),
        format_version_(format_version) {}

  FileSlice column_data_;
  SSTable<RangeValues> directory_;
  std::uint32_t num_rows_;
  std::uint32_t format_version_;
};

}  // namespace sorvik
