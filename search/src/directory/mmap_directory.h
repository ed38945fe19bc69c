// The directory over one folder of the file system.
//
// Files are read through read-only shared memory maps; a cache of weak
// references lets every open of a file that some reader still holds share
// one map. New files are created exclusively and data-synced when
// finalized. Small files are replaced atomically through a ".tmp" file and
// a rename, after which the folder itself is synced so that the new entry
// survives a power cut. Locks are flock(2) locks on files in the folder.
#pragma once

#include <memory>
#include <string>

#include "search/src/directory/directory.h"

namespace sorvik {

class MmapDirectory final : public Directory {
 public:
  // DoesNotExist when nothing is at the path, NotADirectory for a file.
  static std::expected<MmapDirectory, OpenDirectoryError> open(const std::string& path);

  const std::string& root_path() const;

  std::unique_ptr<Directory> clone_boxed() const override;
  std::string debug() const override;  // MmapDirectory("<root>")
  std::expected<std::shared_ptr<const ReadableFile>, OpenReadError> open_read_handle(
      std::string_view path) const override;
  std::expected<void, DeleteFileError> delete_file(std::string_view path) const override;
  std::expected<bool, OpenReadError> file_exists(std::string_view path) const override;
  std::expected<WriteHandle, OpenWriteError> open_write(std::string_view path) const override;
  std::expected<std::vector<std::uint8_t>, OpenReadError> read_all(std::string_view path) const override;
  IoResult atomic_write(std::string_view path, std::span<const std::uint8_t> bytes) const override;
  IoResult sync_dir() const override;
  std::expected<LockFileGuard, LockError> take_lock(const LockFileSpec& lock) const override;
  std::expected<WatchRegistration, EngineError> watch(WatchCallback callback) const override;

  struct Inner;

 private:
  explicit MmapDirectory(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace sorvik
