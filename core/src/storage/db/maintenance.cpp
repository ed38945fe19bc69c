#include "core/src/storage/db/maintenance.h"

namespace orvel::core {

std::atomic<bool> MAINTENANCE_RUNNING{false};
base::Slot<MaintenanceStatus> MAINTENANCE_STATUS;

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

MaintenanceGuard::~MaintenanceGuard() {
  if (done_) return;
  auto status = std::make_shared<MaintenanceStatus>();
  status->message = "维护任务异常中断（可能 panic 或被取消）";
  MAINTENANCE_STATUS.store(std::move(status));
  MAINTENANCE_RUNNING.store(false, std::memory_order_release);
}

}  // namespace orvel::core
