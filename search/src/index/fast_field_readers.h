// The fast-field columns of one segment, opened with the schema that names
// them. The columns are read from the file lazily, by whoever asks for one;
// opening only takes hold of the file.
#pragma once

#include <expected>

#include "search/common/file_slice.h"
#include "search/common/io_error.h"
#include "search/src/schema/schema.h"

namespace sorvik {

class FastFieldReaders {
 public:
  static std::expected<FastFieldReaders, IoError> open(FileSlice file, const Schema& schema) {
    return FastFieldReaders(std::move(file), schema);
  }

  // The whole column file (its body: the footer is stripped).
  const FileSlice& file() const { return file_; }
  const Schema& schema() const { return schema_; }

 private:
  FastFieldReaders(FileSlice file, Schema schema) : file_(std::move(file)), schema_(std::move(schema)) {}
  FileSlice file_;
  Schema schema_;
};

}  // namespace sorvik
