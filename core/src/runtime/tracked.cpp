/*
 * Keeps a global count of tracked background tasks and wakes waiters when one ends, and holds the
 * abort event of the commit loop. spawn_tracked raises the count before spawning; an InFlightGuard
 * inside the coroutine frame lowers it and notifies IN_FLIGHT_NOTIFY when that frame is destroyed.
 * wait_in_flight waits on that count until a deadline, then takes the stored abort event under a
 * mutex and sets it. The running loop sees the event through the LoopControl it was given.
 */
#include "core/src/runtime/tracked.h"

#include <asio/co_spawn.hpp>
#include <asio/system_error.hpp>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "base/panic.h"
#include "core/src/runtime/runtime.h"

namespace orvel::core {

std::atomic<std::uint64_t> IN_FLIGHT_TASKS{0};
Notify IN_FLIGHT_NOTIFY;

namespace {

constexpr std::string_view kTarget = "orvel_core::tasks";

// Owned by the frame of a tracked task, as a parameter, so that it is
// destroyed even when the task is dropped before its first step.
class InFlightGuard {
 public:
  InFlightGuard() = default;
  // Moving disarms the source, so the guard moved into the frame is the only one that decrements.
  InFlightGuard(InFlightGuard&& other) noexcept : armed_(std::exchange(other.armed_, false)) {}
  InFlightGuard& operator=(InFlightGuard&&) = delete;
  ~InFlightGuard() {
    if (!armed_) return;
    // The count drops before the notify, so a woken waiter reading the count sees the new value.
    IN_FLIGHT_TASKS.fetch_sub(1, std::memory_order_seq_cst);
    IN_FLIGHT_NOTIFY.notify_waiters();
  }

 private:
  bool armed_ = true;
};

// Taking the guard by value puts it in the frame: it is destroyed whether the work returns,
// throws, or the frame is dropped unrun at runtime shutdown.
asio::awaitable<void> tracked_body([[maybe_unused]] InFlightGuard guard,
                                   asio::awaitable<void> work) {
  co_await std::move(work);
}

// Cancellation ends a task quietly; any other exception is a bug.
void on_task_end(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& err) {
    // operation_aborted is how cancellation arrives, so the task ends without a panic.
    if (err.code() == asio::error::operation_aborted) return;
    base::panic(std::string("background task failed with an exception: ") + err.what());
  } catch (const std::exception& err) {
    base::panic(std::string("background task failed with an exception: ") + err.what());
  } catch (...) {
    base::panic("background task failed with an exception");
  }
}

std::mutex& loop_handle_mutex() {
  static std::mutex m;
  return m;
}
// The abort switch of the running commit loop, if one was started.
std::optional<std::shared_ptr<OneShotEvent>>& LOOP_HANDLE() {
  static std::optional<std::shared_ptr<OneShotEvent>> handle;
  return handle;
}

}  // namespace

void spawn_tracked(asio::awaitable<void> work) {
  // Counted before the spawn, so a shutdown wait that starts now already sees this task, even
  // before its first step.
  IN_FLIGHT_TASKS.fetch_add(1, std::memory_order_seq_cst);
  InFlightGuard guard;
  asio::co_spawn(current_runtime().executor(), tracked_body(std::move(guard), std::move(work)),
                 on_task_end);
}

asio::awaitable<void> wait_no_tasks_in_flight() {
  for (;;) {
    // The waiter is registered before the count is read, so a task ending just after the check
    // still wakes this wait.
    auto waiter = IN_FLIGHT_NOTIFY.register_waiter();
    if (IN_FLIGHT_TASKS.load(std::memory_order_seq_cst) == 0) co_return;
    co_await waiter->wait();
  }
}

asio::awaitable<void> wait_in_flight(std::chrono::milliseconds grace) {
  const auto deadline = OneShotEvent::Clock::now() + grace;
  bool drained = false;
  for (;;) {
    auto waiter = IN_FLIGHT_NOTIFY.register_waiter();
    if (IN_FLIGHT_TASKS.load(std::memory_order_seq_cst) == 0) {
      drained = true;
      break;
    }
    // false means the deadline passed. On true the loop checks the count again, because other
    // tasks may still be running.
    if (!co_await waiter->wait(deadline)) break;
  }
  if (drained) {
    base::log_info(kTarget, "在途后台任务已全部完成");
  } else {
    base::log_warn(kTarget, "优雅关闭宽限期内仍有后台任务未完成，将继续退出",
                   {{"in_flight", IN_FLIGHT_TASKS.load(std::memory_order_seq_cst)}});
  }
  std::optional<std::shared_ptr<OneShotEvent>> taken;
  {
    std::lock_guard lock(loop_handle_mutex());
    // Swapping under the lock leaves LOOP_HANDLE empty, so only one caller sets the event. A later
    // call, or loop_handle_present, finds nothing.
    taken.swap(LOOP_HANDLE());
  }
  if (taken && *taken) (*taken)->set();
}

asio::awaitable<bool> LoopControl::sleep(std::chrono::milliseconds period) const {
  if (pause_) {
    auto paused = pause_(period);
    co_return co_await std::move(paused);
  }
  // wait yields true when the event was set before the deadline. That means aborted, so sleep
  // returns false and the loop returns.
  const bool aborted = co_await abort_->wait(OneShotEvent::Clock::now() + period);
  co_return !aborted;
}

void set_loop_handle(std::function<asio::awaitable<void>(LoopControl control)> loop) {
  // The previous handle is overwritten without being set, so an earlier loop keeps running and can
  // no longer be aborted through here.
  auto abort = std::make_shared<OneShotEvent>();
  asio::co_spawn(current_runtime().executor(), loop(LoopControl(abort)), on_task_end);
  std::lock_guard lock(loop_handle_mutex());
  LOOP_HANDLE() = std::move(abort);
}

bool loop_handle_present() {
  std::lock_guard lock(loop_handle_mutex());
  return LOOP_HANDLE().has_value();
}

}  // namespace orvel::core
