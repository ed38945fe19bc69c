/*
 * Implements Directory over a folder on a POSIX file system. A read maps the whole file read-only
 * and shares the mapping through a cache of weak pointers keyed by full path, so concurrent
 * readers of one file reuse one mapping and it is unmapped when the last view is released. New
 * files are created exclusively and written through FileWriter, which syncs on finalize.
 * atomic_write replaces a file through a temporary dot-file and a rename, and locks are flock
 * calls on lock files whose descriptors FlockHolder keeps. Every copy of an MmapDirectory shares
 * one Inner, holding the root, the cache and the meta.json watcher.
 */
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
#include "base/os.h"
#include "search/common/debug_text.h"
#include "search/src/directory/file_watcher.h"

namespace sorvik {

namespace {

constexpr std::string_view kMmapTarget = "sorvik::directory::mmap_directory";

// A debug line naming a path, its text built only when it is logged: every
// segment opening passes here several times.
void log_path(std::string_view target, std::string_view what, std::string_view path) {
  if (!orvel::base::log_enabled(orvel::base::Level::kDebug, target)) return;
  orvel::base::log_debug(target, std::string(what) + debug_quote(path));
}

// A read-only shared map of a whole file, unmapped with its last view.
struct MappedRegion {
  // munmap runs only for a non-null address. Empty files never build a region.
  void* addr = nullptr;
  std::size_t len = 0;
  ~MappedRegion() {
    if (addr) ::munmap(addr, len);
  }
};

class FileWriter final : public FinalizableWrite {
 public:
  explicit FileWriter(orvel::base::FileHandle file) : file_(std::move(file)) {}
  // One write call may accept fewer bytes than it was given. The returned count lets the caller
  // write the rest.
  std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) override {
    const ssize_t n = ::write(file_.get(), bytes.data(), bytes.size());
    if (n < 0) return std::unexpected(IoError::last_os_error());
    return static_cast<std::size_t>(n);
  }
  // Nothing is buffered in user space, so flush has nothing to do.
  IoResult flush() override { return {}; }
  // Durability comes only from this sync. A handle dropped without finalize leaves its data
  // unsynced.
  IoResult finalize() override {
    if (auto synced = orvel::base::sync_file(file_.get(), true); !synced) {
      return std::unexpected(IoError::from_errno(synced.error()));
    }
    return {};
  }

 private:
  orvel::base::FileHandle file_;
};

// Holds the descriptor on which the flock was taken. The lock lasts as long as that descriptor
// stays open.
class FlockHolder final : public LockFileGuard::Holder {
 public:
  FlockHolder(std::string name, orvel::base::FileHandle file) : name_(std::move(name)), file_(std::move(file)) {}
  ~FlockHolder() override { log_path(kMmapTarget, "Releasing lock ", name_); }

 private:
  std::string name_;
  orvel::base::FileHandle file_;
};

// Builds ".tmp" plus six characters chosen from 62, giving 62^6 possible names. The leading dot
// keeps these files out of the managed list.
std::string random_tmp_name(std::mt19937_64& rng) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<int> pick(0, 61);
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) name.push_back(kAlphabet[pick(rng)]);
  return name;
}

}  // namespace

struct MmapDirectory::Inner {
  // Only meta.json in the root folder is watched.
  explicit Inner(std::string root_path) : root(std::move(root_path)), watcher(root + "/meta.json") {}
  ~Inner() { watcher.stop(); }

  // Joins the root and the name with a single '/'. relative is not checked, so callers pass plain
  // names.
  std::string full_path(std::string_view relative) const {
    std::string out = root;
    out.push_back('/');
    out.append(relative);
    return out;
  }

  std::string root;
  std::shared_mutex cache_mu;
  // Entries are weak pointers, so the cache never keeps a mapping alive. An expired entry is
  // erased the next time it is looked up.
  std::unordered_map<std::string, std::weak_ptr<const MappedRegion>> cache;
  MetaFileWatcher watcher;
};

std::expected<MmapDirectory, OpenDirectoryError> MmapDirectory::open(const std::string& path) {
  struct stat st;
  // A missing path is reported as DoesNotExist before any other check.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(OpenDirectoryError{OpenDirectoryError::Kind::DoesNotExist, path});
  // realpath resolves symbolic links and relative parts, so the same folder reached through
  // different spellings gets the same root string.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) {
    return std::unexpected(OpenDirectoryError{OpenDirectoryError::Kind::IoError, path, IoError::last_os_error()});
  }
  std::string canonical(resolved);
  std::free(resolved);
  // The check is made on the resolved path. A link to a folder is accepted, and a link to a file
  // gives NotADirectory.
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
  log_path(kMmapTarget, "Open Read ", path);
  const std::string full = inner_->full_path(path);
  // One writer lock over lookup, open and map, so a file is never mapped
  // twice by concurrent opens.
  std::unique_lock lock(inner_->cache_mu);
  std::shared_ptr<const MappedRegion> region;
  if (auto it = inner_->cache.find(full); it != inner_->cache.end()) {
    // A mapping whose readers have all gone fails to lock. Its entry is dropped and the file is
    // mapped again below.
    region = it->second.lock();
    if (!region) inner_->cache.erase(it);
  }
  if (!region) {
    auto file = orvel::base::open_file(full, O_RDONLY);
    if (!file) {
      const IoError e = IoError::from_errno(file.error());
      if (e.kind() == IoErrorKind::NotFound) return std::unexpected(OpenReadError::file_does_not_exist(full));
      return std::unexpected(OpenReadError::io(e, full));
    }
    struct stat st;
    if (::fstat(file->get(), &st) != 0) return std::unexpected(OpenReadError::io(IoError::last_os_error(), full));
    // mmap rejects a length of zero, so an empty file becomes empty bytes with no mapping and is
    // never cached.
    if (st.st_size == 0) return readable_from_bytes(OwnedBytes::empty());
    const auto len = static_cast<std::size_t>(st.st_size);
    // The whole file is mapped. The mapping stays valid after the descriptor closes at the end of
    // this block.
    void* addr = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, file->get(), 0);
    if (addr == MAP_FAILED) return std::unexpected(OpenReadError::io(IoError::last_os_error(), full));
    auto owned = std::make_shared<MappedRegion>();
    owned->addr = addr;
    owned->len = len;
    region = std::move(owned);
    inner_->cache[full] = region;
  }
  const auto* data = static_cast<const std::uint8_t*>(region->addr);
  const std::size_t len = region->len;
  // The bytes hold a reference to the region, so the mapping lives as long as any slice taken from
  // it.
  return readable_from_bytes(OwnedBytes(std::shared_ptr<const void>(region), data, len));
}

std::expected<void, DeleteFileError> MmapDirectory::delete_file(std::string_view path) const {
  // A missing file gets its own error kind, which garbage collection counts as already deleted.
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
  // Only NotFound means false. A permission error or any other stat failure is returned as an
  // error, not treated as absence.
  if (::stat(inner_->full_path(path).c_str(), &st) == 0) return true;
  const IoError e = IoError::last_os_error();
  if (e.kind() == IoErrorKind::NotFound) return false;
  return std::unexpected(OpenReadError::io(e, std::string(path)));
}

std::expected<WriteHandle, OpenWriteError> MmapDirectory::open_write(std::string_view path) const {
  log_path(kMmapTarget, "Open Write ", path);
  // O_EXCL makes creation fail when the file exists, so open_write never overwrites. That case is
  // reported as file_already_exists.
  auto file = orvel::base::open_file(inner_->full_path(path), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!file) {
    const IoError e = IoError::from_errno(file.error());
    if (e.kind() == IoErrorKind::AlreadyExists) {
      return std::unexpected(OpenWriteError::file_already_exists(std::string(path)));
    }
    return std::unexpected(OpenWriteError::io(e, std::string(path)));
  }
  return WriteHandle(std::make_unique<FileWriter>(std::move(*file)));
}

std::expected<std::vector<std::uint8_t>, OpenReadError> MmapDirectory::read_all(std::string_view path) const {
  auto file = orvel::base::open_file(inner_->full_path(path), O_RDONLY);
  if (!file) {
    const IoError e = IoError::from_errno(file.error());
    if (e.kind() == IoErrorKind::NotFound) return std::unexpected(OpenReadError::file_does_not_exist(std::string(path)));
    return std::unexpected(OpenReadError::io(e, std::string(path)));
  }
  // Reads the whole file into memory, with no footer handling.
  auto text = orvel::base::read_all(file->get());
  if (!text) return std::unexpected(OpenReadError::io(IoError::from_errno(text.error()), std::string(path)));
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

IoResult MmapDirectory::atomic_write(std::string_view path, std::span<const std::uint8_t> bytes) const {
  log_path(kMmapTarget, "Atomic Write ", path);
  const std::string full = inner_->full_path(path);
  const std::size_t slash = full.rfind('/');
  if (slash == std::string::npos) {
    return std::unexpected(IoError(IoErrorKind::InvalidInput,
                                   "Path " + debug_quote(full) + " does not have parent directory."));
  }
  // For example, root /idx and path meta.json give full /idx/meta.json and folder /idx, where the
  // temporary file is created.
  const std::string folder = slash == 0 ? "/" : full.substr(0, slash);

  // Each thread has its own generator, seeded once from random_device, so making temporary names
  // needs no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  using orvel::base::ReplaceError;
  orvel::base::ReplaceOptions options;
  options.temp_path = [&folder] { return folder + "/" + random_tmp_name(rng); };
  // Up to 65536 names are tried. If every one already exists, creation fails with EEXIST and is
  // reported as too many temporary files.
  options.max_attempts = 65536;
  options.mode = 0600;
  options.data_only_sync = true;
  // Without the directory sync the rename may be lost on a power cut even
  // though the caller was told the write succeeded.
  options.require_directory_sync = true;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto replaced = orvel::base::replace_file_atomically(full, text, options);
  if (replaced) return {};
  const ReplaceError& e = replaced.error();
  // Failures while creating, writing or syncing the temporary file name that file. Failures in the
  // rename or the directory sync carry only the error code.
  switch (e.step) {
    case ReplaceError::Step::kCreate:
      if (e.code == EEXIST) {
        return std::unexpected(
            IoError(IoErrorKind::AlreadyExists, "too many temporary files exist at path " + debug_quote(folder)));
      }
      return std::unexpected(IoError::from_errno(e.code).with_path(e.temp_path));
    case ReplaceError::Step::kWrite:
    case ReplaceError::Step::kSync: return std::unexpected(IoError::from_errno(e.code).with_path(e.temp_path));
    case ReplaceError::Step::kRename:
    case ReplaceError::Step::kSyncDirectory: break;
  }
  return std::unexpected(IoError::from_errno(e.code));
}

IoResult MmapDirectory::sync_dir() const {
  // Syncs the root folder so that created, renamed and deleted entries become durable.
  if (auto synced = orvel::base::sync_directory(inner_->root); !synced) {
    return std::unexpected(IoError::from_errno(synced.error()));
  }
  return {};
}

std::expected<LockFileGuard, LockError> MmapDirectory::take_lock(const LockFileSpec& lock) const {
  const std::string path = inner_->full_path(lock.filepath);
  // The lock file is created if missing and is never deleted here.
  auto file = orvel::base::open_file(path, O_WRONLY | O_CREAT, 0666);
  // flock needs no write access: an immutable or read-only lock file still
  // serves readers.
  if (!file && lock.readable_when_read_only &&
      (file.error() == EPERM || file.error() == EACCES || file.error() == EROFS)) {
    file = orvel::base::open_file(path, O_RDONLY, 0);
  }
  if (!file) return std::unexpected(LockError{LockError::Kind::IoError, IoError::from_errno(file.error())});
  int rc;
  do {
    rc = ::flock(file->get(), LOCK_EX | (lock.is_blocking ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR && lock.is_blocking);
  // A blocking wait interrupted by a signal is retried. In non-blocking mode any flock failure is
  // reported as LockBusy.
  if (rc != 0) {
    if (!lock.is_blocking) return std::unexpected(LockError{LockError::Kind::LockBusy});
    return std::unexpected(LockError{LockError::Kind::IoError, IoError::last_os_error()});
  }
  // The guard owns the descriptor, so the lock is held until the guard is destroyed.
  return LockFileGuard(std::make_unique<FlockHolder>(lock.filepath, std::move(*file)));
}

std::expected<WatchRegistration, EngineError> MmapDirectory::watch(WatchCallback callback) const {
  // The callback joins the shared watcher of root/meta.json, which every copy of this directory
  // uses.
  return inner_->watcher.subscribe(std::move(callback));
}

}  // namespace sorvik
