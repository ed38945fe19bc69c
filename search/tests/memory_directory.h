// Directories for the engine's tests: one in memory, which knows what has
// reached the disk and can forget the rest as a power cut would, and one
// that fails a chosen step of whatever it wraps.
//
// What a power cut keeps, as the memory directory models it:
//   - a file's bytes as of its last data sync (finalize, or atomic_write),
//     empty when it was never synced;
//   - the folder's entries (creations, atomic replacements, deletions) as of
//     the last sync_dir; atomic_write ends with one, as the file system
//     directory's does.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "search/src/directory/directory.h"

namespace sorvik::testing {

class MemoryDirectory final : public Directory {
 public:
  MemoryDirectory();

  // Forgets everything never synced (see above). Readers opened before
  // keep what they read; open writers write into files no longer listed.
  void power_cut();
  // Runs the callbacks registered with watch, as a change of meta.json
  // noticed by a watcher would.
  void notify_watchers() const;
  // The names listed now, sorted.
  std::vector<std::string> list() const;

  std::unique_ptr<Directory> clone_boxed() const override;
  std::string debug() const override { return "MemoryDirectory"; }
  std::expected<std::shared_ptr<const ReadableFile>, OpenReadError> open_read_handle(
      std::string_view path) const override;
  std::expected<void, DeleteFileError> delete_file(std::string_view path) const override;
  std::expected<bool, OpenReadError> file_exists(std::string_view path) const override;
  std::expected<WriteHandle, OpenWriteError> open_write(std::string_view path) const override;
  std::expected<std::vector<std::uint8_t>, OpenReadError> read_all(std::string_view path) const override;
  // Also runs the watch callbacks when the file is meta.json.
  IoResult atomic_write(std::string_view path, std::span<const std::uint8_t> bytes) const override;
  IoResult sync_dir() const override;
  std::expected<LockFileGuard, LockError> take_lock(const LockFileSpec& lock) const override;
  std::expected<WatchRegistration, EngineError> watch(WatchCallback callback) const override;

  struct State;

 private:
  explicit MemoryDirectory(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The steps a FaultyDirectory counts, combinable with |.
enum FaultStep : unsigned {
  kFaultWrite = 1,   // a write of a file's bytes (a WriteHandle's buffer reaching the file)
  kFaultSync = 2,    // finalize of a written file, sync_dir
  kFaultRename = 4,  // atomic_write (written, synced and renamed as one step)
  kFaultAnyStep = kFaultWrite | kFaultSync | kFaultRename,
};

// Passes everything to the directory it wraps, except that the `fail_at`-th
// counted step (1-based) fails with an IoError "injected fault" and does
// nothing. Later steps go through again, like a transient failure. Copies
// made by clone_boxed share the count.
class FaultyDirectory final : public Directory {
 public:
  FaultyDirectory(std::unique_ptr<Directory> inner, std::size_t fail_at, unsigned steps = kFaultAnyStep);

  // While on, every counted step fails (a full disk, a folder made
  // read-only), whatever fail_at says; off again, they go through.
  void set_outage(bool on) const;
  // Whether the fault has happened.
  bool fault_fired() const;
  // Counted steps so far, the failed one included.
  std::size_t steps_seen() const;

  std::unique_ptr<Directory> clone_boxed() const override;
  std::string debug() const override;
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

  struct Counter;

 private:
  FaultyDirectory(std::shared_ptr<const Directory> inner, std::shared_ptr<Counter> counter)
      : inner_(std::move(inner)), counter_(std::move(counter)) {}
  std::shared_ptr<const Directory> inner_;
  std::shared_ptr<Counter> counter_;
};

// The error of an injected fault.
IoError injected_fault();

// Runs `run(n)` for n = 1, 2, ... : each run puts its fault at step n and
// answers whether the fault fired. Stops after the first run in which it
// did not (every step of the scenario has then failed once) and returns
// that n. A scenario still failing at `limit` runs fails the test.
std::size_t sweep_faults(const std::function<bool(std::size_t fail_at)>& run, std::size_t limit = 10000);

}  // namespace sorvik::testing
