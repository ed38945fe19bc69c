// Storage maintenance: the two jobs that shrink the thread archive
// (clearing one scope, trimming by age and count), their admission (at most
// one started through RPC runs at a time) and the outcome of the last run
// that ended, kept for the front end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/slot.h"
#include "core/src/sql/query.h"

namespace orvel::core {

struct MaintenanceStatus {
  std::string message;  // empty after a success
  std::uint64_t counts[2] = {0, 0};  // as the maintenance operation reports them; 0 after a failure
  bool success = false;
};

// True from a successful compare-and-set by the starting handler until that
// task ends.
extern std::atomic<bool> MAINTENANCE_RUNNING;
// The outcome of the last run that ended; empty before the first.
extern base::Slot<MaintenanceStatus> MAINTENANCE_STATUS;

// The running flag and a snapshot of the last outcome (nullptr: none yet).
std::pair<bool, std::shared_ptr<const MaintenanceStatus>> maintenance_status();

// Records an outcome: on failure the message is the error's chain joined by
// ": " and the counts are zero.
void set_maintenance_result(const base::Result<std::pair<std::uint64_t, std::uint64_t>>& result);

// Owned by a maintenance task. finish() records the outcome and clears the
// running flag; a guard destroyed before finish() (the task was dropped)
// records "维护任务异常中断（可能 panic 或被取消）" instead.
class MaintenanceGuard {
 public:
  MaintenanceGuard() = default;
  MaintenanceGuard(MaintenanceGuard&& other) noexcept : done_(std::exchange(other.done_, true)) {}
  MaintenanceGuard(const MaintenanceGuard&) = delete;
  MaintenanceGuard& operator=(const MaintenanceGuard&) = delete;
  ~MaintenanceGuard();

  void finish(const base::Result<std::pair<std::uint64_t, std::uint64_t>>& result);

 private:
  bool done_ = false;
};

// (deleted, kept): the thread numbers handed to the batch deletion, and
// the threads spared because they are favourites.
using MaintenanceOutcome = base::Result<std::pair<std::uint64_t, std::uint64_t>>;

// Sets MAINTENANCE_RUNNING from false to true; the guard that the started
// task owns, or none when a run is already going (nothing changes then).
std::optional<MaintenanceGuard> try_start_maintenance();

// Runs the job and publishes its outcome through the guard (the outcome is
// stored before the running flag clears). Blocking.
void run_maintenance(MaintenanceGuard& guard, sql::FunctionRef<MaintenanceOutcome()> job);

}  // namespace orvel::core

namespace orvel::core::storage::db {

class LocalStore;

// The scopes of the clearing job. A mode outside them is refused: it never
// stands for "everything".
enum class ClearMode : std::int32_t {
  kAll = 0,     // every archived thread
  kForum = 1,   // the threads of one forum
  kCookie = 2,  // the threads started under one cookie (user_hash)
};
std::optional<ClearMode> clear_mode_from(std::int32_t mode);

// Deletes the archived threads of the scope with all their replies; with
// `keep_favorites` the favourites' threads stay (counted in `kept`). Reads
// the favourites first: when that fails the job fails with that error and
// deletes nothing. Blocking.
MaintenanceOutcome clear_archived_threads(LocalStore& store, std::int32_t mode,
                                          std::int32_t forum_id, std::string_view user_hash,
                                          bool keep_favorites);

// Which archived threads trimming keeps besides the favourites.
struct TrimPolicy {
  std::int64_t keep_recent_days = 30;  // the age rule keeps threads cached since now - this
  std::int32_t keep_min_count = 0;     // the count rule keeps this many newest threads
  bool count_by_published_at = false;  // the count rule orders by published_at, else cached_at
  bool use_recent_days = false;
  bool use_min_count = false;
};

// Deletes every archived thread that is not a favourite, not among the
// newest keep_min_count (count rule on) and not cached within
// keep_recent_days (age rule on; a cutoff beyond the clock's range is
// taken as its end). With both rules off it reads and deletes nothing.
// Reads the favourites first: when that fails the job fails with that
// error and deletes nothing. Blocking.
MaintenanceOutcome trim_archived_threads(LocalStore& store, const TrimPolicy& policy);
// The same with the current instant given.
MaintenanceOutcome trim_archived_threads(LocalStore& store, const TrimPolicy& policy,
                                         std::chrono::sys_time<std::chrono::nanoseconds> now);

}  // namespace orvel::core::storage::db
