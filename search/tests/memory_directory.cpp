/*
 * Provides two test directories. MemoryDirectory keeps each file as a shared inode holding its
 * current bytes and its bytes as of the last data sync. It lists names in two maps, one for the
 * names now and one for the names as of the last directory sync, so power_cut can rebuild what a
 * disk would keep. A directory and all its clones share one State under one mutex, which also
 * holds named locks and weakly held watch callbacks. FaultyDirectory forwards to a wrapped
 * directory but counts writes, syncs and atomic writes through a shared Counter, and fails the
 * chosen one. sweep_faults reruns a scenario, moving the failure one step later each time.
 */
#include "search/tests/memory_directory.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace sorvik::testing {

namespace {

// A file's bytes, whatever names it is listed under.
struct Inode {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> synced;  // what survives a power cut
};

}  // namespace

// Shared by a MemoryDirectory, its clones and every writer and lock holder it hands out, so each
// stays usable after the directory object is gone; the maps, lock set and watcher list change only
// under mutex.
struct MemoryDirectory::State {
  mutable std::mutex mutex;
  // Signalled when a lock holder is destroyed; a blocking take_lock waits on it.
  std::condition_variable lock_released;
  // live and durable hold the same Inode pointers after a sync, so bytes written later reach both,
  // and power_cut can reset them through either map.
  std::map<std::string, std::shared_ptr<Inode>, std::less<>> live;
  std::map<std::string, std::shared_ptr<Inode>, std::less<>> durable;  // entries as of the last sync_dir
  std::set<std::string> held_locks;
  // Weak references, so a callback runs only while the handle returned by watch keeps it alive.
  std::vector<std::weak_ptr<const WatchCallback>> watchers;
};

namespace {

// Appends straight into the inode it holds, whether or not any name still lists it.
class MemoryWriter final : public FinalizableWrite {
 public:
  MemoryWriter(std::shared_ptr<MemoryDirectory::State> state, std::shared_ptr<Inode> inode)
      : state_(std::move(state)), inode_(std::move(inode)) {}
  std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(state_->mutex);
    // Under the shared mutex, because readers, read_all and power_cut touch the same inode.
    inode_->bytes.insert(inode_->bytes.end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  IoResult flush() override { return {}; }
  IoResult finalize() override {
    std::lock_guard lock(state_->mutex);
    // A data sync: power_cut resets bytes to this copy, so anything written after the last
    // finalize is lost there.
    inode_->synced = inode_->bytes;
    return {};
  }

 private:
  std::shared_ptr<MemoryDirectory::State> state_;
  std::shared_ptr<Inode> inode_;
};

class MemoryLockHolder final : public LockFileGuard::Holder {
 public:
  MemoryLockHolder(std::shared_ptr<MemoryDirectory::State> state, std::string name)
      : state_(std::move(state)), name_(std::move(name)) {}
  ~MemoryLockHolder() override {
    {
      std::lock_guard lock(state_->mutex);
      state_->held_locks.erase(name_);
    }
    // Notified after the mutex is released so a woken waiter can take it at once; notify_all
    // because waiters may wait for different names.
    state_->lock_released.notify_all();
  }

 private:
  std::shared_ptr<MemoryDirectory::State> state_;
  std::string name_;
};

}  // namespace

MemoryDirectory::MemoryDirectory() : state_(std::make_shared<State>()) {}

void MemoryDirectory::power_cut() {
  std::lock_guard lock(state_->mutex);
  // Entries go back to the last sync: names created since vanish, and names deleted since come
  // back.
  state_->live = state_->durable;
  // Every kept inode drops bytes never finalized; an inode that was never synced ends up empty.
  for (auto& [name, inode] : state_->live) inode->bytes = inode->synced;
}

void MemoryDirectory::notify_watchers() const {
  // Callbacks are gathered under the mutex and run after it is released, so a callback may call
  // into this directory without deadlocking on the non-recursive mutex; expired registrations are
  // skipped.
  std::vector<std::shared_ptr<const WatchCallback>> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& w : state_->watchers) {
      if (auto cb = w.lock()) callbacks.push_back(std::move(cb));
    }
  }
  for (const auto& cb : callbacks) (*cb)();
}

std::vector<std::string> MemoryDirectory::list() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> names;
  for (const auto& [name, inode] : state_->live) names.push_back(name);
  return names;
}

std::unique_ptr<Directory> MemoryDirectory::clone_boxed() const {
  // The clone shares state_, so files, locks and watchers are common to both.
  return std::unique_ptr<Directory>(new MemoryDirectory(state_));
}

std::expected<std::shared_ptr<const ReadableFile>, OpenReadError> MemoryDirectory::open_read_handle(
    std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->live.find(path);
  if (it == state_->live.end()) return std::unexpected(OpenReadError::file_does_not_exist(std::string(path)));
  // The reader gets a copy of the bytes at open time, so later writes do not reach it.
  return readable_from_bytes(OwnedBytes(std::vector<std::uint8_t>(it->second->bytes)));
}

std::expected<void, DeleteFileError> MemoryDirectory::delete_file(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->live.find(path);
  if (it == state_->live.end()) {
    return std::unexpected(DeleteFileError{DeleteFileError::Kind::FileDoesNotExist, std::string(path)});
  }
  // Only the live entry goes, so a power_cut before the next sync_dir or atomic_write brings the
  // file back.
  state_->live.erase(it);
  return {};
}

std::expected<bool, OpenReadError> MemoryDirectory::file_exists(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  return state_->live.contains(path);
}

std::expected<WriteHandle, OpenWriteError> MemoryDirectory::open_write(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  // Creation is exclusive: an existing name is refused, never truncated.
  if (state_->live.contains(path)) return std::unexpected(OpenWriteError::file_already_exists(std::string(path)));
  auto inode = std::make_shared<Inode>();
  state_->live.emplace(std::string(path), inode);
  return WriteHandle(std::make_unique<MemoryWriter>(state_, std::move(inode)));
}

std::expected<std::vector<std::uint8_t>, OpenReadError> MemoryDirectory::read_all(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->live.find(path);
  if (it == state_->live.end()) return std::unexpected(OpenReadError::file_does_not_exist(std::string(path)));
  return it->second->bytes;
}

IoResult MemoryDirectory::atomic_write(std::string_view path, std::span<const std::uint8_t> bytes) const {
  {
    std::lock_guard lock(state_->mutex);
    auto inode = std::make_shared<Inode>();
    inode->bytes.assign(bytes.begin(), bytes.end());
    inode->synced = inode->bytes;
    // A fresh inode replaces the old one, so a writer still holding the old inode no longer
    // affects this name.
    state_->live.insert_or_assign(std::string(path), std::move(inode));
    // Copying the whole live map also makes every other pending creation or deletion durable, as a
    // directory sync would.
    state_->durable = state_->live;
  }
  if (path == "meta.json") notify_watchers();
  return {};
}

IoResult MemoryDirectory::sync_dir() const {
  std::lock_guard lock(state_->mutex);
  state_->durable = state_->live;
  return {};
}

std::expected<LockFileGuard, LockError> MemoryDirectory::take_lock(const LockFileSpec& spec) const {
  std::unique_lock lock(state_->mutex);
  // A non-blocking request fails at once with LockBusy; a blocking one waits below.
  if (!spec.is_blocking && state_->held_locks.contains(spec.filepath)) {
    return std::unexpected(LockError{LockError::Kind::LockBusy});
  }
  // The predicate is rechecked after each wake-up, so spurious wakes and releases of other names
  // keep it waiting.
  state_->lock_released.wait(lock, [&] { return !state_->held_locks.contains(spec.filepath); });
  state_->held_locks.insert(spec.filepath);
  return LockFileGuard(std::make_unique<MemoryLockHolder>(state_, spec.filepath));
}

std::expected<WatchRegistration, EngineError> MemoryDirectory::watch(WatchCallback callback) const {
  // The directory keeps only a weak reference, and the returned shared pointer keeps the callback
  // alive.
  auto registration = std::make_shared<const WatchCallback>(std::move(callback));
  std::lock_guard lock(state_->mutex);
  state_->watchers.push_back(registration);
  return registration;
}

// ---- faults ---------------------------------------------------------------

IoError injected_fault() { return IoError(IoErrorKind::Other, "injected fault"); }

// Shared by a FaultyDirectory, its clones and its writers, so steps are numbered across all of
// them in the order they reach admit.
struct FaultyDirectory::Counter {
  std::mutex mutex;
  // A fail_at of 0 matches no step, since seen is at least 1 after its increment; then only an
  // outage fails steps.
  std::size_t fail_at;
  unsigned steps;
  std::size_t seen = 0;
  // Stays true once any step has failed, including steps failed during an outage.
  bool fired = false;
  bool outage = false;

  // Whether a step of this kind may go through; counts it.
  bool admit(FaultStep kind) {
    std::lock_guard lock(mutex);
    // Steps outside the mask pass uncounted. With steps = kFaultSync and fail_at = 2, writes pass
    // freely, the first finalize is step 1 and passes, and a following sync_dir is step 2 and
    // fails.
    if ((steps & kind) == 0) return true;
    // seen is incremented before the comparison, so a failed step is counted too, and steps during
    // an outage still advance the count.
    if (++seen != fail_at && !outage) return true;
    fired = true;
    return false;
  }
};

namespace {

class FaultyWriter final : public FinalizableWrite {
 public:
  FaultyWriter(std::unique_ptr<FinalizableWrite> inner, std::shared_ptr<FaultyDirectory::Counter> counter)
      : inner_(std::move(inner)), counter_(std::move(counter)) {}
  std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) override {
    // A refused write is not passed on, so no bytes reach the file.
    if (!counter_->admit(kFaultWrite)) return std::unexpected(injected_fault());
    return inner_->write(bytes);
  }
  IoResult flush() override { return inner_->flush(); }
  IoResult finalize() override {
    // finalize counts as a sync; when it is refused, the inner finalize is not called, so a power
    // cut keeps none of this write.
    if (!counter_->admit(kFaultSync)) return std::unexpected(injected_fault());
    return inner_->finalize();
  }

 private:
  std::unique_ptr<FinalizableWrite> inner_;
  std::shared_ptr<FaultyDirectory::Counter> counter_;
};

}  // namespace

FaultyDirectory::FaultyDirectory(std::unique_ptr<Directory> inner, std::size_t fail_at, unsigned steps)
    : inner_(std::move(inner)), counter_(std::make_shared<Counter>()) {
  counter_->fail_at = fail_at;
  counter_->steps = steps;
}

void FaultyDirectory::set_outage(bool on) const {
  std::lock_guard lock(counter_->mutex);
  counter_->outage = on;
}

bool FaultyDirectory::fault_fired() const {
  std::lock_guard lock(counter_->mutex);
  return counter_->fired;
}

std::size_t FaultyDirectory::steps_seen() const {
  std::lock_guard lock(counter_->mutex);
  return counter_->seen;
}

std::unique_ptr<Directory> FaultyDirectory::clone_boxed() const {
  // The clone shares the wrapped directory and the counter, so steps taken through it count toward
  // the same fail_at.
  return std::unique_ptr<Directory>(new FaultyDirectory(inner_, counter_));
}

std::string FaultyDirectory::debug() const { return "FaultyDirectory(" + inner_->debug() + ")"; }

std::expected<std::shared_ptr<const ReadableFile>, OpenReadError> FaultyDirectory::open_read_handle(
    std::string_view path) const {
  return inner_->open_read_handle(path);
}

std::expected<void, DeleteFileError> FaultyDirectory::delete_file(std::string_view path) const {
  return inner_->delete_file(path);
}

std::expected<bool, OpenReadError> FaultyDirectory::file_exists(std::string_view path) const {
  return inner_->file_exists(path);
}

std::expected<WriteHandle, OpenWriteError> FaultyDirectory::open_write(std::string_view path) const {
  // Opening is not counted; only the writer's write and finalize are.
  auto handle = inner_->open_write(path);
  if (!handle) return std::unexpected(handle.error());
  return WriteHandle(std::make_unique<FaultyWriter>(std::move(*handle).into_inner(), counter_));
}

std::expected<std::vector<std::uint8_t>, OpenReadError> FaultyDirectory::read_all(std::string_view path) const {
  return inner_->read_all(path);
}

IoResult FaultyDirectory::atomic_write(std::string_view path, std::span<const std::uint8_t> bytes) const {
  // The whole replace counts as one step; a refused one never reaches the inner directory, so the
  // old file and the watchers are untouched.
  if (!counter_->admit(kFaultRename)) return std::unexpected(injected_fault());
  return inner_->atomic_write(path, bytes);
}

IoResult FaultyDirectory::sync_dir() const {
  if (!counter_->admit(kFaultSync)) return std::unexpected(injected_fault());
  return inner_->sync_dir();
}

std::expected<LockFileGuard, LockError> FaultyDirectory::take_lock(const LockFileSpec& lock) const {
  return inner_->take_lock(lock);
}

std::expected<WatchRegistration, EngineError> FaultyDirectory::watch(WatchCallback callback) const {
  return inner_->watch(std::move(callback));
}

std::size_t sweep_faults(const std::function<bool(std::size_t fail_at)>& run, std::size_t limit) {
  for (std::size_t n = 1; n <= limit; ++n) {
    // Returns the first n at which run reports no fault. With three counted steps, n = 1, 2 and 3
    // fire and n = 4 does not, so 4 is returned.
    if (!run(n)) return n;
  }
  // ADD_FAILURE is non-fatal, so the caller still gets limit back and carries on.
  ADD_FAILURE() << "the scenario still met its fault after " << limit << " runs";
  return limit;
}

}  // namespace sorvik::testing
