// One file holding a section per (field, index), e.g. the per-field parts
// of a segment's postings, positions, term dictionary or field norms.
//
//   composite := section* table table_len
//   section   := the section's bytes, back to back in write order
//   table     := count:VInt entry{count}
//   entry     := offset_delta:VInt field:u32 LE index:VInt
//   table_len := u32 LE, bytes of table (count and entries)
//
// offset_delta is the section's start minus the previous entry's start
// (the first relative to 0); a section ends where the next one starts, the
// last where the table starts. Offsets are relative to the file body (the
// managed directory strips the footer that follows).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "search/common/field.h"
#include "search/common/file_slice.h"
#include "search/src/directory/directory.h"

namespace sorvik {

struct FileAddr {
  Field field;
  std::uint64_t idx = 0;
  friend auto operator<=>(const FileAddr&, const FileAddr&) = default;
};

class CompositeFile {
 public:
  // A file without sections, for a segment that has no file of a kind.
  static CompositeFile empty();
  // Reads the table; a table that is cut, claims more bytes than the file
  // has, or names impossible offsets is an I/O error.
  static std::expected<CompositeFile, IoError> open(const FileSlice& file);

  // The section's bytes, or nothing when the file has no such section.
  std::optional<FileSlice> open_read(Field field, std::uint64_t idx = 0) const;
  std::size_t num_sections() const { return offsets_.size(); }

 private:
  CompositeFile(FileSlice data, std::map<FileAddr, std::pair<std::size_t, std::size_t>> offsets)
      : data_(std::move(data)), offsets_(std::move(offsets)) {}
  FileSlice data_;
  std::map<FileAddr, std::pair<std::size_t, std::size_t>> offsets_;
};

// Writes sections one after the other into a new file, then the table.
class CompositeFileWriter {
 public:
  explicit CompositeFileWriter(WriteHandle file) : file_(std::move(file)) {}

  // Starts a section and returns the writer to stream its bytes into.
  // requires: the address was not used in this file (a fatal check).
  WriteHandle& for_field_with_idx(Field field, std::uint64_t idx);
  WriteHandle& for_field(Field field) { return for_field_with_idx(field, 0); }
  // A whole section at index 0.
  IoResult write_section(Field field, std::span<const std::uint8_t> bytes);
  // Writes the table and finalizes the file.
  IoResult close() &&;

 private:
  WriteHandle file_;
  std::vector<std::pair<FileAddr, std::uint64_t>> sections_;  // in write order
};

// The name under which codec writers know it.
using CompositeWrite = CompositeFileWriter;

}  // namespace sorvik
