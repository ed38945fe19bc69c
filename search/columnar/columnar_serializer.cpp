/*
 * Writes the frame around a column store's columns. All writes go through a counting sink, so
 * start_column notes the current offset and end_column inserts the key with its [start, end) range
 * into a directory table held in memory. finish appends that directory after all columns and then
 * the footer.
 */
#include "search/columnar/columnar_serializer.h"

#include "search/common/coding.h"
#include "search/sstable/sink.h"

namespace sorvik {

std::vector<std::uint8_t> column_key(std::string_view name, ColumnType type) {
  std::vector<std::uint8_t> key(name.begin(), name.end());
  // The 0x00 separator, then the type code, makes keys sort by name first and then by type.
  key.push_back(0);
  key.push_back(column_type_code(type));
  return key;
}

ColumnarSerializer::ColumnarSerializer(ColumnSink& out)
    : counting_(out), directory_(sstable_vector_sink(directory_bytes_)) {}

void ColumnarSerializer::start_column(std::vector<std::uint8_t> key) {
  key_ = std::move(key);
  column_start_ = counting_.written();
}

std::expected<void, IoError> ColumnarSerializer::end_column() {
  return directory_.insert(key_, ByteRange{column_start_, counting_.written()});
}

std::expected<void, IoError> ColumnarSerializer::finish(std::uint32_t num_rows) && {
  if (auto r = std::move(directory_).finish(); !r) return r;
  if (auto r = counting_.write(directory_bytes_); !r) return r;
  std::vector<std::uint8_t> footer;
  footer.reserve(kColumnarFooterLen);
  // Storing the directory's length lets a reader find the directory by counting back from the
  // footer.
  append_u64_le(footer, directory_bytes_.size());
  append_u32_le(footer, num_rows);
  append_u32_le(footer, kColumnarFormatVersion);
  append_u32_le(footer, kColumnarMagic);
  return counting_.write(footer);
}

}  // namespace sorvik
