// Opened files and lazily read byte ranges of them.
//
// A ReadableFile is what a directory hands out for an opened file; a
// FileSlice is a shared file plus an absolute byte range [start, end). File
// formats cut slices into sections (footer, tables, per-field parts) and
// read a slice only when they need its bytes. Slicing past the end of a
// slice is a caller error and a fatal check: formats check lengths first.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "search/common/io_error.h"
#include "search/common/owned_bytes.h"

namespace sorvik {

class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  virtual std::size_t len() const = 0;
  bool is_empty() const { return len() == 0; }
  virtual std::string debug() const = 0;
  // The bytes [start, end) of the file. Must be safe to call from any thread.
  virtual std::expected<OwnedBytes, IoError> read_bytes(std::size_t start,
                                                         std::size_t end) const = 0;
};

// An in-memory file over an OwnedBytes (also the form of a mapped file).
std::shared_ptr<const ReadableFile> readable_from_bytes(OwnedBytes bytes);

class FileSlice {
 public:
  // The whole file.
  explicit FileSlice(std::shared_ptr<const ReadableFile> file);
  // A slice over in-memory bytes.
  static FileSlice from_bytes(OwnedBytes bytes);
  static FileSlice empty();

  std::size_t len() const { return end_ > start_ ? end_ - start_ : 0; }
  bool is_empty() const { return len() == 0; }
  std::size_t start() const { return start_; }
  std::size_t end() const { return end_; }
  const std::shared_ptr<const ReadableFile>& file() const { return file_; }

  // requires: from <= to <= len().
  FileSlice slice(std::size_t from, std::size_t to) const;
  FileSlice slice_from(std::size_t from) const { return slice(from, len()); }
  FileSlice slice_to(std::size_t to) const { return slice(0, to); }
  FileSlice slice_from_end(std::size_t n) const { return slice_from(len() - n); }
  std::pair<FileSlice, FileSlice> split(std::size_t at) const {
    return {slice_to(at), slice_from(at)};
  }
  // (body, last n bytes); requires n <= len().
  std::pair<FileSlice, FileSlice> split_from_end(std::size_t n) const;

  std::expected<OwnedBytes, IoError> read_bytes() const;
  // requires: to <= len().
  std::expected<OwnedBytes, IoError> read_bytes_slice(std::size_t from, std::size_t to) const;

  // "FileSlice(<file debug>, start..end)"
  std::string debug() const;

  // This slice as a ReadableFile of its own.
  std::shared_ptr<const ReadableFile> as_readable() const;

 private:
  FileSlice(std::shared_ptr<const ReadableFile> file, std::size_t start, std::size_t end)
      : file_(std::move(file)), start_(start), end_(end) {}
  std::shared_ptr<const ReadableFile> file_;
  std::size_t start_;
  std::size_t end_;
};

}  // namespace sorvik
