// The directory the rest of the engine sees.
//
// It wraps another directory and
//   - records every file it creates in `.managed.json`, so that garbage
//     collection can later delete what no commit uses any more;
//   - appends the footer to every file it writes and checks and strips it
//     on every file it opens for reading.
//
// .managed.json := "[" (json-string ("," json-string)*)? "]" "\n"
// written compactly, in no particular order, through the wrapped
// directory's atomic_write and without a footer. Names beginning with "."
// (lock files, .managed.json, temporary files) are never recorded. Only
// plain file names (no separator, not "." or "..") are ever recorded or
// deleted: an entry that is anything else is dropped when the list is read.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "search/src/directory/directory.h"

namespace sorvik {

inline constexpr std::string_view kManagedFilepath = ".managed.json";

// A non-empty name without '/' or NUL that is neither "." nor "..".
bool is_plain_file_name(std::string_view path);

struct GarbageCollectionResult {
  std::vector<std::string> deleted_files;
  std::vector<std::string> failed_to_delete_files;
};

class ManagedDirectory final : public Directory {
 public:
  static EngineResult<ManagedDirectory> wrap(std::unique_ptr<Directory> directory);

  // Records the path (unless it is never managed) and saves the list; the
  // first registration ever also syncs the folder.
  IoResult register_file(std::string_view path) const;
  // The same for several paths with one save of the list (each save is a
  // synced write): a segment's files are registered together. Nothing is
  // recorded when a path is neither plain nor never managed, or when the
  // save fails.
  IoResult register_files(std::span<const std::string_view> paths) const;
  // The managed paths at this moment.
  std::vector<std::string> managed_paths() const;

  // Deletes every managed file that get_living_files() does not name, while
  // holding the meta lock for the choice. Files already gone count as
  // deleted; the list is saved when anything was deleted.
  EngineResult<GarbageCollectionResult> garbage_collect(
      const std::function<std::unordered_set<std::string>()>& get_living_files) const;

  std::unique_ptr<Directory> clone_boxed() const override;
  std::string debug() const override;
  std::expected<std::shared_ptr<const ReadableFile>, OpenReadError> open_read_handle(
      std::string_view path) const override;
  std::expected<FileSlice, OpenReadError> open_read(std::string_view path) const override;
  std::expected<void, DeleteFileError> delete_file(std::string_view path) const override;
  std::expected<bool, OpenReadError> file_exists(std::string_view path) const override;
  std::expected<WriteHandle, OpenWriteError> open_write(std::string_view path) const override;
  std::expected<std::vector<std::uint8_t>, OpenReadError> read_all(std::string_view path) const override;
  IoResult atomic_write(std::string_view path, std::span<const std::uint8_t> bytes) const override;
  IoResult sync_dir() const override;
  std::expected<LockFileGuard, LockError> take_lock(const LockFileSpec& lock) const override;
  std::expected<WatchRegistration, EngineError> watch(WatchCallback callback) const override;

 private:
  struct MetaInformation {
    std::shared_mutex mu;
    std::unordered_set<std::string> managed_paths;
  };
  ManagedDirectory(std::shared_ptr<Directory> directory, std::shared_ptr<MetaInformation> meta)
      : directory_(std::move(directory)), meta_(std::move(meta)) {}
  // requires: the caller holds meta_->mu.
  IoResult save_managed_list() const;

  std::shared_ptr<Directory> directory_;
  std::shared_ptr<MetaInformation> meta_;
};

}  // namespace sorvik
