// The frame of a column store: the columns' bytes back to back from offset
// 0, then a directory from each column's key to its byte range, then the
// footer.
//
//   columnar data := column* directory D:u64 num_rows:u32 version:u32 magic
//   directory     := sorted-string table, key -> [start, end) (range values)
//   column key    := name bytes, 0x00, ColumnType code
//   version       := 2 (written); 1 is read too
//   magic         := 02 71 77 42
//
// All integers are little-endian. Names never contain 0x00, so the byte
// order of keys is the order of (name, type code).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "search/columnar/column_type.h"
#include "search/columnar/optional_index.h"
#include "search/columnar/u64_codecs.h"
#include "search/common/io_error.h"
#include "search/sstable/sstable_writer.h"

namespace sorvik {

inline constexpr std::uint32_t kColumnarFormatVersion = 2;
inline constexpr std::uint32_t kColumnarMagic = 0x42777102;
inline constexpr std::size_t kColumnarFooterLen = 20;

// name, 0x00, the type code.
std::vector<std::uint8_t> column_key(std::string_view name, ColumnType type);

// Single use, not movable (the directory writes into a member). Keys must
// come in strictly increasing order; each range starts where the previous
// one ended (both fatal checks of the directory table).
class ColumnarSerializer {
 public:
  explicit ColumnarSerializer(ColumnSink& out);
  ColumnarSerializer(const ColumnarSerializer&) = delete;
  ColumnarSerializer& operator=(const ColumnarSerializer&) = delete;

  // Where a column's bytes go; counted for the offsets.
  ColumnSink& sink() { return counting_; }
  std::uint64_t written() const { return counting_.written(); }

  void start_column(std::vector<std::uint8_t> key);
  std::expected<void, IoError> end_column();
  // Writes the directory and the footer.
  std::expected<void, IoError> finish(std::uint32_t num_rows) &&;

 private:
  CountingSink counting_;
  std::vector<std::uint8_t> directory_bytes_;
  SSTableWriter<RangeValues> directory_;
  std::vector<std::uint8_t> key_;
  std::uint64_t column_start_ = 0;
};

}  // namespace sorvik
