/*
 * Implements FileSlice, a shared ReadableFile plus an absolute byte range, and two private
 * ReadableFile adapters: BytesFile serves reads from an OwnedBytes, and SliceFile exposes a
 * FileSlice as a file of its own. Slicing only narrows the range and shares the file pointer. No
 * bytes are read until read_bytes or read_bytes_slice is called. Out-of-range slicing panics,
 * while out-of-range reads on BytesFile return an UnexpectedEof error.
 */
#include "search/common/file_slice.h"

#include "base/panic.h"

namespace sorvik {

namespace {

// A valid range returns a sub-view that shares the underlying bytes, with no copy of the data.
class BytesFile final : public ReadableFile {
 public:
  explicit BytesFile(OwnedBytes bytes) : bytes_(std::move(bytes)) {}
  std::size_t len() const override { return bytes_.len(); }
  std::string debug() const override { return bytes_.debug(); }
  std::expected<OwnedBytes, IoError> read_bytes(std::size_t start, std::size_t end) const override {
    if (start > end || end > bytes_.len()) {
      return std::unexpected(IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    }
    return bytes_.slice(start, end);
  }

 private:
  OwnedBytes bytes_;
};

// Offsets are relative to the wrapped slice, so SliceFile reads panic when end passes the slice
// length.
class SliceFile final : public ReadableFile {
 public:
  explicit SliceFile(FileSlice slice) : slice_(std::move(slice)) {}
  std::size_t len() const override { return slice_.len(); }
  std::string debug() const override { return slice_.debug(); }
  std::expected<OwnedBytes, IoError> read_bytes(std::size_t start, std::size_t end) const override {
    return slice_.read_bytes_slice(start, end);
  }

 private:
  FileSlice slice_;
};

}  // namespace

std::shared_ptr<const ReadableFile> readable_from_bytes(OwnedBytes bytes) {
  return std::make_shared<BytesFile>(std::move(bytes));
}

// file must be non-null: end_ calls file_->len(), which is valid because file_ is declared before
// start_ and end_ and is therefore initialized first.
FileSlice::FileSlice(std::shared_ptr<const ReadableFile> file)
    : file_(std::move(file)), start_(0), end_(file_->len()) {}

FileSlice FileSlice::from_bytes(OwnedBytes bytes) { return FileSlice(readable_from_bytes(std::move(bytes))); }

FileSlice FileSlice::empty() { return from_bytes(OwnedBytes::empty()); }

// from and to are relative to this slice. Example: for the range 100..200, slice(10, 30) passes
// every check (10 <= 200 and 100 <= 190; 30 >= 10; 30 <= 200 and 100 <= 170) and gives the
// absolute range 110..130.
FileSlice FileSlice::slice(std::size_t from, std::size_t to) const {
  // Checked in this order, each with its own message; written so that no
  // addition can wrap around.
  if (from > end_ || start_ > end_ - from) orvel::base::panic("assertion failed: start <= orig_range.end");
  if (to < from) orvel::base::panic("assertion failed: end >= start");
  if (to > end_ || start_ > end_ - to) orvel::base::panic("assertion failed: end <= orig_range.end");
  const std::size_t abs_start = start_ + from;
  const std::size_t abs_end = start_ + to;
  return FileSlice(file_, abs_start, abs_end);
}

// Example: with len 10, split_from_end(4) becomes split(6), giving 0..6 and 6..10 relative to the
// slice.
std::pair<FileSlice, FileSlice> FileSlice::split_from_end(std::size_t n) const {
  if (n > len()) orvel::base::panic("assertion failed: start <= orig_range.end");
  return split(len() - n);
}

// Clamps end up to start when end_ lies below start_, so the file sees an empty range, matching
// len() returning 0.
std::expected<OwnedBytes, IoError> FileSlice::read_bytes() const {
  return file_->read_bytes(start_, end_ < start_ ? start_ : end_);
}

// Both offsets are shifted by start_ to absolute file positions. Only to is checked here, and from
// > to is left to the file's read_bytes.
std::expected<OwnedBytes, IoError> FileSlice::read_bytes_slice(std::size_t from, std::size_t to) const {
  if (to > len()) {
    orvel::base::panic("end of requested range exceeds the fileslice length (" + std::to_string(to) +
                       " > " + std::to_string(len()) + ")");
  }
  return file_->read_bytes(start_ + from, start_ + to);
}

// Shows absolute positions, for example "FileSlice(OwnedBytes([1, 2], len=2), 0..2)".
std::string FileSlice::debug() const {
  return "FileSlice(" + file_->debug() + ", " + std::to_string(start_) + ".." +
         std::to_string(end_) + ")";
}

// The SliceFile holds a copy of this slice, which shares the same file.
std::shared_ptr<const ReadableFile> FileSlice::as_readable() const {
  return std::make_shared<SliceFile>(*this);
}

}  // namespace sorvik
