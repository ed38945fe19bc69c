/*
 * Wraps another Directory and records each name created through it in a shared set. The set is
 * saved as .managed.json so that garbage_collect can later delete the names the caller's living
 * set no longer contains. wrap loads the set once. register_files adds names under the exclusive
 * side of meta_->mu and saves the whole list. garbage_collect chooses files under the shared side
 * plus the meta lock file, deletes them outside both locks, then erases and saves under the
 * exclusive side. open_read strips and checks the footer and open_write adds it, while read_all
 * and atomic_write pass bytes through unchanged.
 */
#include "search/src/directory/managed_directory.h"

#include <mutex>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "search/common/debug_text.h"
#include "search/common/json_record.h"
#include "search/src/directory/footer.h"

namespace sorvik {

namespace {

constexpr std::string_view kManagedTarget = "sorvik::directory::managed_directory";

// Dot-names that are valid UTF-8, such as lock files, temporary files and .managed.json itself,
// are skipped by registration without any error.
bool is_never_managed(std::string_view path) {
  return !path.empty() && path.front() == '.' && orvel::base::is_valid_utf8(path);
}

JsonRead<std::vector<std::string>> parse_managed_list(std::string_view text) {
  auto parsed = parse_json_for_records(text);
  if (!parsed) return std::unexpected(parsed.error());
  // The top level must be an array and every element a string. A single non-string element rejects
  // the whole list.
  if (!parsed->is_array()) return json_error("invalid type: " + parsed->describe() + ", expected a sequence", *parsed);
  std::vector<std::string> out;
  for (const auto& v : parsed->as_array()) {
    auto s = json_string(v);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace

// For example, "seg1.idx" and ".lock" pass, while "", ".", "..", "a/b" and any name containing NUL
// do not.
bool is_plain_file_name(std::string_view path) {
  return !path.empty() && path != "." && path != ".." && path.find('/') == std::string_view::npos &&
         path.find('\0') == std::string_view::npos;
}

EngineResult<ManagedDirectory> ManagedDirectory::wrap(std::unique_ptr<Directory> directory) {
  auto meta = std::make_shared<MetaInformation>();
  // Read through the wrapped directory's read_all, which strips no footer, because the list is
  // saved without one.
  auto content = directory->read_all(kManagedFilepath);
  if (content) {
    // Invalid UTF-8 is replaced rather than rejected, so only JSON errors count as corruption.
    const std::string text = orvel::base::to_valid_utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(content->data()), content->size()));
    auto paths = parse_managed_list(text);
    if (!paths) {
      return std::unexpected(EngineError(DataCorruption::in_file(
          std::string(kManagedFilepath), "Managed file cannot be deserialized: " + paths.error().debug() + ". ")));
    }
    for (auto& p : *paths) {
      // A bad entry is dropped with a warning instead of failing the open, so garbage_collect
      // never sees it.
      if (!is_plain_file_name(p)) {
        orvel::base::log_warn(kManagedTarget, "Ignoring managed entry that is not a plain file name " + debug_quote(p));
        continue;
      }
      meta->managed_paths.insert(std::move(p));
    }
  } else if (content.error().kind == OpenReadError::Kind::IncompatibleIndex) {
    return std::unexpected(EngineError(content.error().incompatibility));
  } else if (content.error().kind != OpenReadError::Kind::FileDoesNotExist) {
    return std::unexpected(EngineError(content.error()));
  }
  return ManagedDirectory(std::shared_ptr<Directory>(std::move(directory)), std::move(meta));
}

IoResult ManagedDirectory::save_managed_list() const {
  // The names come out in the set's iteration order, for example ["a","b"] followed by a newline.
  std::string text = "[";
  bool first = true;
  for (const auto& p : meta_->managed_paths) {
    if (!orvel::base::is_valid_utf8(p)) {
      // One name that is not valid UTF-8 fails the whole save, and the file on disk keeps its
      // previous contents.
      return std::unexpected(IoError(IoErrorKind::InvalidData, "path contains invalid UTF-8 characters"));
    }
    if (!first) text.push_back(',');
    first = false;
    orvel::base::append_json_string(text, p);
  }
  text += "]\n";
  // Saved through the wrapped directory, so the list itself is never registered and never gets a
  // footer.
  return directory_->atomic_write(kManagedFilepath,
                                  {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

IoResult ManagedDirectory::register_file(std::string_view path) const {
  return register_files(std::span<const std::string_view>(&path, 1));
}

IoResult ManagedDirectory::register_files(std::span<const std::string_view> paths) const {
  // Every path is checked before the lock is taken or anything is inserted, so one bad name leaves
  // the set unchanged.
  for (std::string_view path : paths) {
    if (!is_never_managed(path) && !is_plain_file_name(path)) {
      return std::unexpected(IoError(IoErrorKind::InvalidInput,
                                     "only plain file names can be managed: " + debug_quote(path)));
    }
  }
  std::unique_lock lock(meta_->mu);
  // Read before any insert, so only the registration that fills an empty set syncs the folder.
  const bool first_ever = meta_->managed_paths.empty();
  std::vector<std::string> added;
  for (std::string_view path : paths) {
    if (is_never_managed(path)) continue;
    // Names already present are not added again, and if none is new nothing is saved. For example,
    // [".lock", "seg"] with "seg" already managed returns at once.
    if (meta_->managed_paths.insert(std::string(path)).second) added.emplace_back(path);
  }
  if (added.empty()) return {};
  if (auto r = save_managed_list(); !r) {
    // Not on disk: a later registration of these names tries again.
    for (const auto& path : added) meta_->managed_paths.erase(path);
    return r;
  }
  if (first_ever) return directory_->sync_dir();
  return {};
}

std::vector<std::string> ManagedDirectory::managed_paths() const {
  std::shared_lock lock(meta_->mu);
  return {meta_->managed_paths.begin(), meta_->managed_paths.end()};
}

EngineResult<GarbageCollectionResult> ManagedDirectory::garbage_collect(
    const std::function<std::unordered_set<std::string>()>& get_living_files) const {
  orvel::base::log_info(kManagedTarget, "Garbage collect");
  std::vector<std::string> to_delete;
  {
    // Lock order: the managed set before the meta lock file.
    std::shared_lock read_lock(meta_->mu);
    // The callback runs while meta_->mu is held shared and the meta lock file is held. It must not
    // register files in this set, because that needs the exclusive side.
    auto meta_guard = directory_->take_lock(meta_lock());
    if (!meta_guard) {
      orvel::base::log_error(kManagedTarget, "Failed to acquire lock for GC");
      return std::unexpected(EngineError::lock_failure(meta_guard.error()));
    }
    const std::unordered_set<std::string> living = get_living_files();
    for (const auto& p : meta_->managed_paths) {
      // The plain-name check is repeated so that delete_file only ever receives a plain name.
      if (!living.contains(p) && is_plain_file_name(p)) to_delete.push_back(p);
    }
  }
  // Deletion runs after both locks are released. A file that is already gone counts as deleted,
  // and any other failure is recorded without stopping the loop.
  GarbageCollectionResult result;
  for (const auto& p : to_delete) {
    auto r = directory_->delete_file(p);
    if (r) {
      orvel::base::log_info(kManagedTarget, "Deleted " + debug_quote(p));
      result.deleted_files.push_back(p);
    } else if (r.error().kind == DeleteFileError::Kind::FileDoesNotExist) {
      result.deleted_files.push_back(p);
    } else {
      orvel::base::log_error(kManagedTarget, "Failed to delete " + debug_quote(p));
      result.failed_to_delete_files.push_back(p);
    }
  }
  if (!result.deleted_files.empty()) {
    // The names leave the in-memory set before the sync and the save. If either step fails, they
    // are already gone from memory while the saved list may still contain them.
    std::unique_lock write_lock(meta_->mu);
    for (const auto& p : result.deleted_files) meta_->managed_paths.erase(p);
    // The folder is synced before the list is saved, so the unlinks are made durable before the
    // list stops naming those files.
    if (auto r = directory_->sync_dir(); !r) return std::unexpected(EngineError(r.error()));
    if (auto r = save_managed_list(); !r) return std::unexpected(EngineError(r.error()));
  }
  return result;
}

std::unique_ptr<Directory> ManagedDirectory::clone_boxed() const {
  // The clone shares meta_, so registrations made through any clone are seen by all of them and
  // guarded by one mutex.
  return std::unique_ptr<Directory>(new ManagedDirectory(directory_->clone_boxed(), meta_));
}

std::string ManagedDirectory::debug() const {
  std::string paths = "{";
  {
    std::shared_lock lock(meta_->mu);
    bool first = true;
    for (const auto& p : meta_->managed_paths) {
      if (!first) paths += ", ";
      first = false;
      paths += debug_quote(p);
    }
  }
  paths += "}";
  return "ManagedDirectory { directory: " + directory_->debug() +
         ", meta_informations: MetaInformation { managed_paths: " + paths + " } }";
}

std::expected<FileSlice, OpenReadError> ManagedDirectory::open_read(std::string_view path) const {
  auto slice = directory_->open_read(path);
  if (!slice) return std::unexpected(slice.error());
  auto split = Footer::read_from_file(*slice);
  // A footer error becomes an I/O error that names the path. An unsupported index format is
  // reported separately, as an incompatibility.
  if (!split) return std::unexpected(OpenReadError::io(split.error(), std::string(path)));
  if (auto inc = split->first.is_compatible()) return std::unexpected(OpenReadError::incompatible(*inc));
  // The returned slice is the body only, without the JSON or the trailer.
  return split->second;
}

std::expected<std::shared_ptr<const ReadableFile>, OpenReadError> ManagedDirectory::open_read_handle(
    std::string_view path) const {
  auto slice = open_read(path);
  if (!slice) return std::unexpected(slice.error());
  return slice->as_readable();
}

std::expected<void, DeleteFileError> ManagedDirectory::delete_file(std::string_view path) const {
  return directory_->delete_file(path);
}

std::expected<bool, OpenReadError> ManagedDirectory::file_exists(std::string_view path) const {
  return directory_->file_exists(path);
}

std::expected<WriteHandle, OpenWriteError> ManagedDirectory::open_write(std::string_view path) const {
  // The name is registered before the file is created, so a file created here is already listed.
  // If registration fails, no file is created.
  if (auto r = register_file(path); !r) return std::unexpected(OpenWriteError::io(r.error(), std::string(path)));
  auto handle = directory_->open_write(path);
  if (!handle) return std::unexpected(handle.error());
  // Every byte written through the handle is summed, and the footer is appended on finalize.
  return WriteHandle(std::make_unique<FooterWriter>(std::move(*handle).into_inner()));
}

std::expected<std::vector<std::uint8_t>, OpenReadError> ManagedDirectory::read_all(std::string_view path) const {
  // Returns the bytes as stored, so a file that has a footer comes back with it.
  return directory_->read_all(path);
}

IoResult ManagedDirectory::atomic_write(std::string_view path, std::span<const std::uint8_t> bytes) const {
  // Files written this way are registered but carry no footer.
  if (auto r = register_file(path); !r) return r;
  return directory_->atomic_write(path, bytes);
}

IoResult ManagedDirectory::sync_dir() const { return directory_->sync_dir(); }

std::expected<LockFileGuard, LockError> ManagedDirectory::take_lock(const LockFileSpec& lock) const {
  return directory_->take_lock(lock);
}

std::expected<WatchRegistration, EngineError> ManagedDirectory::watch(WatchCallback callback) const {
  return directory_->watch(std::move(callback));
}

}  // namespace sorvik
