#include "base/os.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvel::base {

std::string os_error_message(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  return strerror_r(code, buf, sizeof buf);
}

std::string os_error_text(int code) {
  return os_error_message(code) + " (os error " + std::to_string(code) + ")";
}

void FileHandle::reset(int fd) noexcept {
  if (fd_ >= 0) {
    const int saved = errno;
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

OsResult<FileHandle> open_file(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  return FileHandle(fd);
}

OsStatus write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // No progress would repeat for ever.
    if (n == 0) return std::unexpected(EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

OsStatus write_all(int fd, std::span<const std::uint8_t> bytes) {
  return write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

OsResult<std::string> read_all(int fd, std::size_t max_bytes) {
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max_bytes) return std::unexpected(EFBIG);
  }
}

OsStatus sync_file(int fd, bool data_only) {
  int rc;
  do {
    rc = data_only ? ::fdatasync(fd) : ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(errno);
  return {};
}

OsStatus sync_directory(const std::string& path) {
  auto dir = open_file(path, O_RDONLY | O_DIRECTORY);
  if (!dir) return std::unexpected(dir.error());
  return sync_file(dir->get());
}

std::string parent_directory(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::expected<void, ReplaceError> replace_file_atomically(const std::string& target,
                                                          std::string_view bytes,
                                                          const ReplaceOptions& options) {
  using Step = ReplaceError::Step;
  std::string temp;
  FileHandle file;
  int create_error = EEXIST;
  for (int attempt = 0; attempt < options.max_attempts && !file; ++attempt) {
    temp = options.temp_path();
    auto opened = open_file(temp, O_WRONLY | O_CREAT | O_EXCL, options.mode);
    if (!opened) {
      if ((create_error = opened.error()) != EEXIST) break;
      continue;
    }
    file = std::move(*opened);
    if (!options.lock_temp) break;
    ::flock(file.get(), LOCK_EX);
    // Between the create and the lock, a cleaner of abandoned temporaries
    // (another instance starting) may have found the file unlocked and
    // removed it: writing on would end in a rename of a name that is gone.
    // Such a file is dropped and another name tried.
    struct stat st {};
    if (::fstat(file.get(), &st) == 0 && st.st_nlink == 0) {
      file.reset();
      create_error = ENOENT;
    }
  }
  if (!file) return std::unexpected(ReplaceError{Step::kCreate, create_error, temp});
  // Removed while still held, so that no cleaner sees it unlocked first.
  auto fail = [&](Step step, int code) {
    ::unlink(temp.c_str());
    return std::unexpected(ReplaceError{step, code, temp});
  };
  if (auto written = write_all(file.get(), bytes); !written) return fail(Step::kWrite, written.error());
  if (auto synced = sync_file(file.get(), options.data_only_sync); !synced) {
    return fail(Step::kSync, synced.error());
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(Step::kRename, errno);
  file.reset();  // the content is synced and in place; this drops the lock
  if (auto synced = sync_directory(parent_directory(target));
      !synced && options.require_directory_sync) {
    return std::unexpected(ReplaceError{Step::kSyncDirectory, synced.error(), temp});
  }
  return {};
}

}  // namespace orvel::base
