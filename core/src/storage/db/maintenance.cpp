/*
 * Runs the archive maintenance jobs and tracks their admission and outcome. A handler calls
 * try_start_maintenance, which flips the shared running flag once and hands back a guard;
 * run_maintenance then runs the job, and the guard stores the outcome before it clears the flag. A
 * guard dropped unfinished stores an interruption message instead. Both jobs read the favourites,
 * pick thread numbers from the thread rows and pass them to one batch deletion.
 */
#include "core/src/storage/db/maintenance.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_set>
#include <vector>

#include "core/src/models/db/models.h"
#include "core/src/models/db/store_time.h"
#include "core/src/storage/db/favorite.h"
#include "core/src/storage/db/store.h"
#include "core/src/storage/db/thread.h"

namespace orvel::core {

std::atomic<bool> MAINTENANCE_RUNNING{false};
base::Slot<MaintenanceStatus> MAINTENANCE_STATUS;

// The flag is read first, with acquire. When it reads false after a run, the outcome stored before
// that run's release is visible; while it reads true, the snapshot may be the previous run's
// outcome or already this one's.
std::pair<bool, std::shared_ptr<const MaintenanceStatus>> maintenance_status() {
  return {MAINTENANCE_RUNNING.load(std::memory_order_acquire), MAINTENANCE_STATUS.load()};
}

void set_maintenance_result(const base::Result<std::pair<std::uint64_t, std::uint64_t>>& result) {
  auto status = std::make_shared<MaintenanceStatus>();
  if (result) {
    status->counts[0] = result->first;
    status->counts[1] = result->second;
    status->success = true;
  } else {
    status->message = result.error().chain_text();
  }
  MAINTENANCE_STATUS.store(std::move(status));
}

void MaintenanceGuard::finish(
    const base::Result<std::pair<std::uint64_t, std::uint64_t>>& result) {
  set_maintenance_result(result);
  MAINTENANCE_RUNNING.store(false, std::memory_order_release);
  done_ = true;
}

// Writes only when finish never ran, for example when the task was dropped or an exception left
// it; the counts stay 0 and success stays false.
MaintenanceGuard::~MaintenanceGuard() {
  if (done_) return;
  auto status = std::make_shared<MaintenanceStatus>();
  status->message = "维护任务异常中断（可能 panic 或被取消）";
  MAINTENANCE_STATUS.store(std::move(status));
  MAINTENANCE_RUNNING.store(false, std::memory_order_release);
}


std::optional<MaintenanceGuard> try_start_maintenance() {
  bool idle = false;
  // Only the caller that finds false and swaps in true gets a guard; a concurrent second caller
  // sees true and returns nothing.
  if (!MAINTENANCE_RUNNING.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) {
    return std::nullopt;
  }
  // The guard is built in place. Its move constructor hands done_ on and marks the source as done,
  // so a moved-from guard's destructor records nothing.
  return std::optional<MaintenanceGuard>(std::in_place);
}

void run_maintenance(MaintenanceGuard& guard, sql::FunctionRef<MaintenanceOutcome()> job) {
  guard.finish(job());
}

}  // namespace orvel::core

namespace orvel::core::storage::db {

using models::db::parse_store_time;
using models::db::StoreInstant;
using models::db::Thread;
using sql::exec_query;
using sql::path;
using sql::path_eq_i32;
using sql::path_eq_str;

std::optional<ClearMode> clear_mode_from(std::int32_t mode) {
  switch (mode) {
    case 0:
      return ClearMode::kAll;
    case 1:
      return ClearMode::kForum;
    case 2:
      return ClearMode::kCookie;
    default:
      return std::nullopt;
  }
}

namespace {

std::vector<std::int32_t> ids_of(const std::vector<Thread>& rows) {
  std::vector<std::int32_t> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r.id);
  return ids;
}

// now - days, saturated at the ends of the store clock's range.
StoreInstant trim_cutoff(StoreInstant now, std::int64_t days) {
  using std::chrono::nanoseconds;
  // 128-bit arithmetic keeps now - days from overflowing before the clamp: with days = 1 and now
  // at the epoch, cutoff is -86,400,000,000,000 ns, and a huge or very negative days is clamped to
  // the int64 ends instead of wrapping.
  constexpr __int128 kNanosPerDay = __int128{86'400} * 1'000'000'000;
  const __int128 cutoff = __int128{now.time_since_epoch().count()} - __int128{days} * kNanosPerDay;
  const __int128 lo = std::numeric_limits<std::int64_t>::min();
  const __int128 hi = std::numeric_limits<std::int64_t>::max();
  return StoreInstant(nanoseconds(static_cast<std::int64_t>(std::clamp(cutoff, lo, hi))));
}

}  // namespace

MaintenanceOutcome clear_archived_threads(LocalStore& store, std::int32_t mode,
                                          std::int32_t forum_id, std::string_view user_hash,
                                          bool keep_favorites) {
  const auto scope = clear_mode_from(mode);
  if (!scope) return base::make_error("未知的清理模式: " + std::to_string(mode));
  // The favourites are read even when keep_favorites is false, so a failing read fails the job in
  // either case.
  auto favorites = list_favorite_thread_ids(store);
  if (!favorites) return std::unexpected(std::move(favorites.error()));

  auto select = Thread::all_statement();
  const char* context = "查询主贴失败";
  if (*scope == ClearMode::kForum) {
    select.filter(path_eq_i32(path<&Thread::forum_id>(), forum_id));
    context = "查询版块串失败";
  } else if (*scope == ClearMode::kCookie) {
    select.filter(path_eq_str(path<&Thread::user_hash>(), user_hash));
    context = "查询饼干串失败";
  }
  auto rows = exec_query(store, std::move(select));
  if (!rows) return std::unexpected(std::move(rows.error()).context(context));

  std::vector<std::int32_t> ids = ids_of(*rows);
  std::uint64_t kept = 0;
  if (keep_favorites) {
    // erase_if returns how many numbers it removed, so kept counts only favourites inside the
    // scope: 10 threads in a forum, 3 of them favourites, leave 7 ids and kept 3.
    kept = static_cast<std::uint64_t>(
        std::erase_if(ids, [&](std::int32_t id) { return favorites->contains(id); }));
  }
  auto deleted = delete_threads_batch(store, ids);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return std::pair{*deleted, kept};
}

MaintenanceOutcome trim_archived_threads(LocalStore& store, const TrimPolicy& policy) {
  return trim_archived_threads(
      store, policy,
      std::chrono::time_point_cast<StoreInstant::duration>(std::chrono::system_clock::now()));
}

MaintenanceOutcome trim_archived_threads(LocalStore& store, const TrimPolicy& policy,
                                         StoreInstant now) {
  if (!policy.use_recent_days && !policy.use_min_count) return std::pair<std::uint64_t, std::uint64_t>{0, 0};
  auto favorites = list_favorite_thread_ids(store);
  if (!favorites) return std::unexpected(std::move(favorites.error()));
  auto rows = exec_query(store, Thread::all_statement());
  if (!rows) return std::unexpected(std::move(rows.error()));

  const StoreInstant cutoff = trim_cutoff(now, policy.keep_recent_days);

  std::unordered_set<std::int32_t> newest;
  // A count rule with keep_min_count 0 or below leaves newest empty, so that rule spares nothing.
  if (policy.use_min_count && policy.keep_min_count > 0) {
    std::vector<std::pair<std::int32_t, StoreInstant>> entries;
    entries.reserve(rows->size());
    for (const auto& r : *rows) {
      entries.emplace_back(
          r.id, parse_store_time(policy.count_by_published_at ? r.published_at : r.cached_at));
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    const std::size_t keep =
        std::min(entries.size(), static_cast<std::size_t>(policy.keep_min_count));
    // After the ascending sort the newest rows are at the end: with 5 threads and keep_min_count
    // 2, keep is 2 and indices 3 and 4 are spared; among equal times, the row read later counts as
    // newer.
    for (std::size_t i = entries.size() - keep; i < entries.size(); ++i) newest.insert(entries[i].first);
  }

  std::uint64_t kept = 0;
  std::vector<std::int32_t> doomed;
  for (const auto& r : *rows) {
    // Favourites are counted in kept even when the count or age rule would also have spared them.
    if (favorites->contains(r.id)) {
      ++kept;
      continue;
    }
    if (newest.contains(r.id)) continue;
    // The age rule always measures cached_at, whatever count_by_published_at says; a thread cached
    // exactly at the cutoff stays.
    if (policy.use_recent_days && parse_store_time(r.cached_at) >= cutoff) continue;
    doomed.push_back(r.id);
  }
  auto deleted = delete_threads_batch(store, doomed);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return std::pair{*deleted, kept};
}

}  // namespace orvel::core::storage::db
