// The operating-system kit every folder shares: an owned file descriptor,
// whole reads and writes that survive interrupted calls, the atomic
// replacement of a file, and the system's text for an errno value.
//
// Failures are the errno value of the call that failed; callers turn it
// into their own error type (os_error_text gives the common wording).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace orvel::base {

// The system's own words for an errno value ("No such file or directory").
// Thread-safe, unlike strerror.
std::string os_error_message(int code);
// The same with its number: "No such file or directory (os error 2)".
std::string os_error_text(int code);

// The errno value of a failed call.
using OsStatus = std::expected<void, int>;
template <typename T>
using OsResult = std::expected<T, int>;

// A file descriptor owned by exactly one object and closed when it goes.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) noexcept : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes what is held (errno is kept as it was) and takes `fd`.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added, retried while a signal interrupts it.
OsResult<FileHandle> open_file(const std::string& path, int flags, mode_t mode = 0);

// Writes every byte, continuing after short writes and interrupted calls. A
// write that takes nothing at all is EIO.
OsStatus write_all(int fd, std::string_view bytes);
OsStatus write_all(int fd, std::span<const std::uint8_t> bytes);

// Reads to the end of the file, retrying interrupted calls. More than
// `max_bytes` is EFBIG, found before more than max_bytes plus one buffer is
// held.
OsResult<std::string> read_all(int fd, std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// fsync (or fdatasync when `data_only`), retried while interrupted.
OsStatus sync_file(int fd, bool data_only = false);
// Makes the entries of a directory durable: a file renamed or created in
// it survives a power cut only once this returns.
OsStatus sync_directory(const std::string& path);

// The directory part of a path: "a/b" gives "a", "/b" gives "/", "b" gives
// ".".
std::string parent_directory(const std::string& path);

// Replacing a file atomically: the bytes go to a new temporary file beside
// the target, which is synced and then renamed over the target; the
// directory is synced last so that the rename itself is durable. A reader
// sees the old file or the new one, never a part. The temporary file is
// removed when any step fails.
struct ReplaceOptions {
  // The path of a new temporary file in the target's directory. A path
  // that exists already (EEXIST), or with `lock_temp` one that a cleaner
  // removed before the lock was taken, asks for another, up to
  // `max_attempts`.
  std::function<std::string()> temp_path;
  int max_attempts = 1;
  mode_t mode = 0600;
  // Holds an exclusive flock on the temporary file until it is renamed,
  // for cleaners that take an unlocked temporary file for a dead one.
  bool lock_temp = false;
  bool data_only_sync = false;
  // A failed directory sync fails the replacement; else it is ignored (the
  // new content is in place either way).
  bool require_directory_sync = true;
};

struct ReplaceError {
  enum class Step { kCreate, kWrite, kSync, kRename, kSyncDirectory };
  Step step;
  int code;               // errno
  std::string temp_path;  // the temporary file of the attempt (removed)
};

std::expected<void, ReplaceError> replace_file_atomically(const std::string& target,
                                                          std::string_view bytes,
                                                          const ReplaceOptions& options);

}  // namespace orvel::base
