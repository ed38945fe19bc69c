// Tracked background tasks and the shutdown wait.
//
// Slow side work that a handler hands off (archiving, syncing, index
// updates, maintenance, rebuilds) runs through spawn_tracked, which counts
// it in IN_FLIGHT_TASKS. At shutdown wait_in_flight gives those tasks a
// grace period, then stops the search index's commit loop and returns; work
// still running is abandoned.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/src/runtime/event.h"

namespace orvel::core {

// Tracked tasks started and not yet ended.
extern std::atomic<std::uint64_t> IN_FLIGHT_TASKS;
// Broadcast whenever a tracked task ends.
extern Notify IN_FLIGHT_NOTIFY;

// Counts the work in IN_FLIGHT_TASKS (before it starts) and runs it as a
// detached task on the runtime. When the work ends, fails, or is destroyed
// unfinished at runtime shutdown, the count drops by one and waiters wake.
// Nobody joins or aborts a tracked task. An exception escaping the work,
// other than cancellation, is a panic.
// requires: a Runtime exists.
void spawn_tracked(asio::awaitable<void> work);

// Completes when IN_FLIGHT_TASKS is zero.
asio::awaitable<void> wait_no_tasks_in_flight();

// The shutdown wait: waits up to `grace` for the tracked tasks, logs
// "在途后台任务已全部完成" or "优雅关闭宽限期内仍有后台任务未完成，将继续退出"
// (field in_flight), then takes LOOP_HANDLE and aborts the commit loop.
asio::awaitable<void> wait_in_flight(std::chrono::milliseconds grace);

// What a loop started by set_loop_handle is given: its pause between ticks,
// which is also where an abort takes effect.
class LoopControl {
 public:
  // A pause that a test drives instead of the clock: it is given the period
  // the loop asked for and answers whether the loop goes on.
  using Pause = std::function<asio::awaitable<bool>(std::chrono::milliseconds period)>;

  explicit LoopControl(std::shared_ptr<OneShotEvent> abort) : abort_(std::move(abort)) {}
  explicit LoopControl(Pause pause) : pause_(std::move(pause)) {}
  // Completes after `period` with true, or with false as soon as the loop
  // is aborted; the loop then returns.
  asio::awaitable<bool> sleep(std::chrono::milliseconds period) const;

 private:
  std::shared_ptr<OneShotEvent> abort_;
  Pause pause_;  // set: replaces the clock and the abort
};

// Starts the search index's commit loop as an untracked task whose handle
// is kept in LOOP_HANDLE (replacing, without stopping, an earlier one).
// The loop suspends only in control.sleep(), so an abort never interrupts
// a commit half-way.
void set_loop_handle(std::function<asio::awaitable<void>(LoopControl control)> loop);

// True while LOOP_HANDLE holds a handle (for tests and diagnostics).
bool loop_handle_present();

}  // namespace orvel::core
