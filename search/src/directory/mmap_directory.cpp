#include "search/src/directory/mmap_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <unordered_map>

#include "base/log.h"
#include "search/common/debug_text.h"
#include "search/src/directory/file_watcher.h"

namespace sorvik {

namespace {

constexpr std::string_view kMmapTarget = "sorvik::directory::mmap_directory";

// A read-only shared map of a whole file, unmapped with its last view.
struct MappedRegion {
  void* addr = nullptr;
  std::size_t len = 0;
  ~MappedRegion() {
    if (addr) ::munmap(addr, len);
  }
};

int open_retrying(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int sync_fd(int fd, bool data_only) {
  int rc;
  do {
    rc = data_only ? ::fdatasync(fd) : ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

class FileWriter final : public FinalizableWrite {
 public:
  explicit FileWriter(int fd) : fd_(fd) {}
  ~FileWriter() override { ::close(fd_); }
  std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) override {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) return std::unexpected(IoError::last_os_error());
    return static_cast<std::size_t>(n);
  }
  IoResult flush() override { return {}; }
  IoResult finalize() override {
    if (sync_fd(fd_, true) != 0) return std::unexpected(IoError::last_os_error());
    return {};
  }

 private:
  int fd_;
};

class FlockHolder final : public LockFileGuard::Holder {
 public:
  FlockHolder(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  ~FlockHolder() override {
    orvel::base::log_debug(kMmapTarget, "Releasing lock " + debug_quote(name_));
    ::close(fd_);
  }

 private:
  std::string name_;
  int fd_;
};

std::string random_tmp_name(std::mt19937_64& rng) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<int> pick(0, 61);
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) name.push_back(kAlphabet[pick(rng)]);
  return name;
}

}  // namespace

struct MmapDirectory::Inner {
  explicit Inner(std::string root_path) : root(std::move(root_path)), watcher(root + "/meta.json") {}
  ~Inner() { watcher.stop(); }

  std::string full_path(std::string_view relative) const {
    std::string out = root;
    out.push_back('/');
    out.append(relative);
    return out;
  }

  std::string root;
  std::shared_mutex cache_mu;
  std::unordered_map<std::string, std::weak_ptr<const MappedRegion>> cache;
  MetaFileWatcher watcher;
};

std::expected<MmapDirectory, OpenDirectoryError> MmapDirectory::open(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(OpenDirectoryError{OpenDirectoryError::Kind::DoesNotExist, path});
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) {
    return std::unexpected(OpenDirectoryError{OpenDirectoryError::Kind::IoError, path, IoError::last_os_error()});
  }
  std::string canonical(resolved);
  std::free(resolved);
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(OpenDirectoryError{OpenDirectoryError::Kind::NotADirectory, path});
  }
  return MmapDirectory(std::make_shared<Inner>(std::move(canonical)));
}

const std::string& MmapDirectory::root_path() const { return inner_->root; }

std::unique_ptr<Directory> MmapDirectory::clone_boxed() const { return std::make_unique<MmapDirectory>(*this); }

std::string MmapDirectory::debug() const { return "MmapDirectory(" + debug_quote(inner_->root) + ")"; }

std::expected<std::shared_ptr<const ReadableFile>, OpenReadError> MmapDirectory::open_read_handle(
    std::string_view path) const {
  orvel::base::log_debug(kMmapTarget, "Open Read " + debug_quote(path));
  const std::string full = inner_->full_path(path);
  // One writer lock over lookup, open and map, so a file is never mapped
  // twice by concurrent opens.
  std::unique_lock lock(inner_->cache_mu);
  std::shared_ptr<const MappedRegion> region;
  if (auto it = inner_->cache.find(full); it != inner_->cache.end()) {
    region = it->second.lock();
    if (!region) inner_->cache.erase(it);
  }
  if (!region) {
    const int fd = open_retrying(full, O_RDONLY);
    if (fd < 0) {
      const IoError e = IoError::last_os_error();
      if (e.kind() == IoErrorKind::NotFound) return std::unexpected(OpenReadError::file_does_not_exist(full));
      return std::unexpected(OpenReadError::io(e, full));
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      const IoError e = IoError::last_os_error();
      ::close(fd);
      return std::unexpected(OpenReadError::io(e, full));
    }
    if (st.st_size == 0) {
      ::close(fd);
      return readable_from_bytes(OwnedBytes::empty());
    }
    const auto len = static_cast<std::size_t>(st.st_size);
    void* addr = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    const IoError map_error = addr == MAP_FAILED ? IoError::last_os_error() : IoError::from_kind(IoErrorKind::Other);
    ::close(fd);
    if (addr == MAP_FAILED) return std::unexpected(OpenReadError::io(map_error, full));
    auto owned = std::make_shared<MappedRegion>();
    owned->addr = addr;
    owned->len = len;
    region = std::move(owned);
    inner_->cache[full] = region;
  }
  const auto* data = static_cast<const std::uint8_t*>(region->addr);
  const std::size_t len = region->len;
  return readable_from_bytes(OwnedBytes(std::shared_ptr<const void>(region), data, len));
}

std::expected<void, DeleteFileError> MmapDirectory::delete_file(std::string_view path) const {
  if (::unlink(inner_->full_path(path).c_str()) != 0) {
    const IoError e = IoError::last_os_error();
    if (e.kind() == IoErrorKind::NotFound) {
      return std::unexpected(DeleteFileError{DeleteFileError::Kind::FileDoesNotExist, std::string(path)});
    }
    return std::unexpected(DeleteFileError{DeleteFileError::Kind::IoError, std::string(path), e});
  }
  return {};
}

std::expected<bool, OpenReadError> MmapDirectory::file_exists(std::string_view path) const {
  struct stat st;
  if (::stat(inner_->full_path(path).c_str(), &st) == 0) return true;
  const IoError e = IoError::last_os_error();
  if (e.kind() == IoErrorKind::NotFound) return false;
  return std::unexpected(OpenReadError::io(e, std::string(path)));
}

std::expected<WriteHandle, OpenWriteError> MmapDirectory::open_write(std::string_view path) const {
  orvel::base::log_debug(kMmapTarget, "Open Write " + debug_quote(path));
  const int fd = open_retrying(inner_->full_path(path), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0) {
    const IoError e = IoError::last_os_error();
    if (e.kind() == IoErrorKind::AlreadyExists) {
      return std::unexpected(OpenWriteError::file_already_exists(std::string(path)));
    }
    return std::unexpected(OpenWriteError::io(e, std::string(path)));
  }
  return WriteHandle(std::make_unique<FileWriter>(fd));
}

std::expected<std::vector<std::uint8_t>, OpenReadError> MmapDirectory::read_all(std::string_view path) const {
  const int fd = open_retrying(inner_->full_path(path), O_RDONLY);
  if (fd < 0) {
    const IoError e = IoError::last_os_error();
    if (e.kind() == IoErrorKind::NotFound) return std::unexpected(OpenReadError::file_does_not_exist(std::string(path)));
    return std::unexpected(OpenReadError::io(e, std::string(path)));
  }
  std::vector<std::uint8_t> out;
  std::uint8_t buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const IoError e = IoError::last_os_error();
      ::close(fd);
      return std::unexpected(OpenReadError::io(e, std::string(path)));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

IoResult MmapDirectory::atomic_write(std::string_view path, std::span<const std::uint8_t> bytes) const {
  orvel::base::log_debug(kMmapTarget, "Atomic Write " + debug_quote(path));
  const std::string full = inner_->full_path(path);
  const std::size_t slash = full.rfind('/');
  if (slash == std::string::npos) {
    return std::unexpected(IoError(IoErrorKind::InvalidInput,
                                   "Path " + debug_quote(full) + " does not have parent directory."));
  }
  const std::string folder = slash == 0 ? "/" : full.substr(0, slash);

  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 65536 && fd < 0; ++attempt) {
    tmp = folder + "/" + random_tmp_name(rng);
    fd = open_retrying(tmp, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno != EEXIST) return std::unexpected(IoError::last_os_error().with_path(tmp));
  }
  if (fd < 0) {
    return std::unexpected(
        IoError(IoErrorKind::AlreadyExists, "too many temporary files exist at path " + debug_quote(folder)));
  }
  auto fail = [&](IoError e) -> IoResult {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  FileWriter writer(fd);  // closes fd
  if (auto r = writer.write_all(bytes); !r) return fail(r.error().with_path(tmp));
  if (auto r = writer.finalize(); !r) return fail(r.error().with_path(tmp));
  if (::rename(tmp.c_str(), full.c_str()) != 0) return fail(IoError::last_os_error());
  // Without this the rename may be lost on a power cut even though the
  // caller was told the write succeeded.
  return sync_dir();
}

IoResult MmapDirectory::sync_dir() const {
  const int fd = open_retrying(inner_->root, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  const int rc = sync_fd(fd, true);
  const IoError e = rc != 0 ? IoError::last_os_error() : IoError::from_kind(IoErrorKind::Other);
  ::close(fd);
  if (rc != 0) return std::unexpected(e);
  return {};
}

std::expected<LockFileGuard, LockError> MmapDirectory::take_lock(const LockFileSpec& lock) const {
  const int fd = open_retrying(inner_->full_path(lock.filepath), O_WRONLY | O_CREAT, 0666);
  if (fd < 0) return std::unexpected(LockError{LockError::Kind::IoError, IoError::last_os_error()});
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | (lock.is_blocking ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR && lock.is_blocking);
  if (rc != 0) {
    const IoError e = IoError::last_os_error();
    ::close(fd);
    if (!lock.is_blocking) return std::unexpected(LockError{LockError::Kind::LockBusy});
    return std::unexpected(LockError{LockError::Kind::IoError, e});
  }
  return LockFileGuard(std::make_unique<FlockHolder>(lock.filepath, fd));
}

std::expected<WatchRegistration, EngineError> MmapDirectory::watch(WatchCallback callback) const {
  return inner_->watcher.subscribe(std::move(callback));
}

}  // namespace sorvik
