// The engine's only way to its files.
//
// Files are named by paths relative to the index folder (byte strings, not
// necessarily UTF-8). A directory hands out opened files for reading,
// creates files through a buffered writer that must be finalized, reads and
// atomically replaces small whole files, deletes files, makes the folder's
// entries durable, takes advisory lock files and runs callbacks after
// `meta.json` changes. Every implementation is safe to use from several
// threads at once; copies made by clone_boxed share their state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "search/common/directory_error.h"
#include "search/common/file_slice.h"
#include "search/common/io_error.h"
#include "search/src/error.h"

namespace sorvik {

using IoResult = std::expected<void, IoError>;

// A file opened for writing.
class FinalizableWrite {
 public:
  virtual ~FinalizableWrite() = default;
  // Writes some of the bytes; returns how many were taken.
  virtual std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) = 0;
  virtual IoResult flush() = 0;
  // Finishes the file (footer, data sync). Called at most once.
  virtual IoResult finalize() = 0;
  // Repeats write until every byte is taken; interrupted calls are retried;
  // a call that takes nothing fails with WriteZero.
  IoResult write_all(std::span<const std::uint8_t> bytes);
};

// The buffered writer of a new file. Every file written through a directory
// must be finalized: a handle dropped without it writes out its buffer but
// leaves the file without footer and data sync.
class WriteHandle {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  explicit WriteHandle(std::unique_ptr<FinalizableWrite> inner);
  WriteHandle(WriteHandle&&) noexcept = default;
  WriteHandle& operator=(WriteHandle&&) noexcept = default;
  WriteHandle(const WriteHandle&) = delete;
  WriteHandle& operator=(const WriteHandle&) = delete;
  ~WriteHandle();

  IoResult write(std::span<const std::uint8_t> bytes);
  IoResult write(std::string_view text) {
    return write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  IoResult flush();
  // Bytes accepted so far (buffered or written).
  std::uint64_t written_bytes() const { return written_; }
  // Writes out the buffer, flushes, then finalizes the inner writer.
  IoResult finalize() &&;
  // The inner writer; requires an empty buffer ("buffer should be empty").
  std::unique_ptr<FinalizableWrite> into_inner() &&;

 private:
  IoResult flush_buffer();
  std::unique_ptr<FinalizableWrite> inner_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t written_ = 0;
};

struct LockFileSpec {
  std::string filepath;
  bool is_blocking = false;
  // Taken through a read-only handle of an existing lock file when the
  // folder or the file cannot be written: a reader of a folder it may not
  // change still orders itself against a writer's garbage collection.
  bool readable_when_read_only = false;
};

// The index writer's lock, held for the writer's whole life; never waits.
LockFileSpec index_writer_lock();
// Held while meta.json is read for a reload and during garbage collection.
LockFileSpec meta_lock();

// A taken lock; released when the guard is destroyed.
class LockFileGuard {
 public:
  class Holder {
   public:
    virtual ~Holder() = default;
  };
  explicit LockFileGuard(std::unique_ptr<Holder> holder) : holder_(std::move(holder)) {}
  LockFileGuard(LockFileGuard&&) noexcept = default;
  LockFileGuard& operator=(LockFileGuard&&) noexcept = default;

 private:
  std::unique_ptr<Holder> holder_;
};

using WatchCallback = std::function<void()>;
// The callback stays registered while any copy of this handle lives.
using WatchRegistration = std::shared_ptr<const WatchCallback>;

class Directory {
 public:
  virtual ~Directory() = default;

  virtual std::unique_ptr<Directory> clone_boxed() const = 0;
  virtual std::string debug() const = 0;
  // FileDoesNotExist when missing; the handle keeps the content readable.
  virtual std::expected<std::shared_ptr<const ReadableFile>, OpenReadError> open_read_handle(
      std::string_view path) const = 0;
  // The content a reader may use (for a managed directory: without footer).
  virtual std::expected<FileSlice, OpenReadError> open_read(std::string_view path) const;
  virtual std::expected<void, DeleteFileError> delete_file(std::string_view path) const = 0;
  virtual std::expected<bool, OpenReadError> file_exists(std::string_view path) const = 0;
  // Creates a file that must not exist yet.
  virtual std::expected<WriteHandle, OpenWriteError> open_write(std::string_view path) const = 0;
  // The whole content of a small file; no footer is expected.
  virtual std::expected<std::vector<std::uint8_t>, OpenReadError> read_all(std::string_view path) const = 0;
  // Afterwards the file holds exactly the bytes; readers see old or new.
  virtual IoResult atomic_write(std::string_view path, std::span<const std::uint8_t> bytes) const = 0;
  // Makes creation, renaming and removal of entries durable.
  virtual IoResult sync_dir() const = 0;
  virtual std::expected<LockFileGuard, LockError> take_lock(const LockFileSpec& lock) const = 0;
  // Registers a callback run after each detected change of meta.json.
  virtual std::expected<WatchRegistration, EngineError> watch(WatchCallback callback) const = 0;
};

}  // namespace sorvik
