/*
 * Buffers writes to a FinalizableWrite, defines the two lock files and gives Directory its default
 * open_read. WriteHandle gathers small writes into an 8192-byte buffer and passes large ones
 * straight through. It must be finalized, which writes out the buffer, flushes and then finalizes
 * the inner writer.
 */
#include "search/src/directory/directory.h"

#include <cstring>

#include "base/panic.h"

namespace sorvik {

IoResult FinalizableWrite::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = write(bytes);
    if (!n) {
      // Interrupted writes are retried with the same remaining bytes.
      if (n.error().kind() == IoErrorKind::Interrupted) continue;
      return std::unexpected(n.error());
    }
    // A write that takes nothing would make this loop spin forever, so it ends with WriteZero.
    if (*n == 0) return std::unexpected(IoError(IoErrorKind::WriteZero, "failed to write whole buffer"));
    bytes = bytes.subspan(*n);
  }
  return {};
}

WriteHandle::WriteHandle(std::unique_ptr<FinalizableWrite> inner) : inner_(std::move(inner)) {
  buffer_.reserve(kBufferSize);
}

WriteHandle::~WriteHandle() {
  // A moved-from handle has no inner writer. Errors are dropped here because a destructor cannot
  // report them.
  if (inner_) (void)flush_buffer();
}

IoResult WriteHandle::flush_buffer() {
  if (buffer_.empty()) return {};
  auto r = inner_->write_all(buffer_);
  buffer_.clear();
  return r;
}

IoResult WriteHandle::write(std::span<const std::uint8_t> bytes) {
  written_ += bytes.size();
  // Buffered bytes go out first so that file order matches call order. Example: with 8000 bytes
  // buffered, writing 300 flushes the 8000 and then buffers the 300.
  if (buffer_.size() + bytes.size() > kBufferSize) {
    if (auto r = flush_buffer(); !r) return r;
  }
  // Writes of at least a full buffer skip the copy. The buffer was already flushed above, because
  // such a write always exceeds the check.
  if (bytes.size() >= kBufferSize) return inner_->write_all(bytes);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

IoResult WriteHandle::flush() {
  if (auto r = flush_buffer(); !r) return r;
  return inner_->flush();
}

IoResult WriteHandle::finalize() && {
  // Moving the inner writer out leaves this handle empty, so its destructor does not write again.
  auto inner = std::move(inner_);
  if (!buffer_.empty()) {
    auto r = inner->write_all(buffer_);
    buffer_.clear();
    if (!r) return r;
  }
  if (auto r = inner->flush(); !r) return r;
  return inner->finalize();
}

std::unique_ptr<FinalizableWrite> WriteHandle::into_inner() && {
  if (!buffer_.empty()) orvel::base::panic("buffer should be empty");
  return std::move(inner_);
}

// The writer lock fails at once if it is taken; the meta lock waits, and it can be taken
// read-only.
LockFileSpec index_writer_lock() { return {".sorvik-writer.lock", false}; }
LockFileSpec meta_lock() { return {".sorvik-meta.lock", true, true}; }

std::expected<FileSlice, OpenReadError> Directory::open_read(std::string_view path) const {
  auto handle = open_read_handle(path);
  if (!handle) return std::unexpected(handle.error());
  return FileSlice(std::move(*handle));
}

}  // namespace sorvik
