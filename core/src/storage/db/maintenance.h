// Admission and outcome of storage maintenance (clearing cached data,
// trimming the store): at most one runs at a time, and the outcome of the
// last run that ended is kept for the front end.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/slot.h"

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

}  // namespace orvel::core
