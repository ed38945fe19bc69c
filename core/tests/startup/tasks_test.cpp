/*
 * Tests the runtime's concurrency pieces: Runtime's per-thread loops and teardown, and
 * run_blocking and run_blocking_stoppable, which hand work to a pool and resume the caller. It
 * also covers BlockingPool's growth and thread choice, tracked tasks counted in IN_FLIGHT_TASKS
 * and drained by wait_in_flight, Notify, maintenance status recorded through MaintenanceGuard, and
 * the RPC listener's IPv4 fallback. Most tests run a coroutine through block_on and check the
 * results after it returns. Others spawn onto chosen loops and meet through promises and atomics.
 * The global counters and flags are shared between tests.
 */
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <asio/detached.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/testing/log_capture.h"
#include "core/src/ipc/rpc_listener.h"
#include "core/src/runtime/run_blocking.h"
#include "core/src/runtime/runtime.h"
#include "core/src/runtime/tracked.h"
#include "core/src/storage/db/maintenance.h"

namespace orvel::core {
namespace {

using namespace std::chrono_literals;
using base::testing::CapturedLog;
using Clock = std::chrono::steady_clock;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  // The timer uses the coroutine's own executor, so the coroutine resumes on the loop it started
  // on.
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The flag is held by shared_ptr so the test can still read it after the runtime has destroyed an
// unfinished coroutine.
asio::awaitable<void> sleep_then_set(std::chrono::milliseconds d, std::shared_ptr<std::atomic<bool>> done) {
  co_await sleep_for(d);
  done->store(true);
}

struct SetOnExit {
  std::shared_ptr<OneShotEvent> e;
  // The destructor runs whenever the frame is destroyed, whether the loop returned or shutdown
  // dropped it, so the event marks any end.
  ~SetOnExit() { e->set(); }
};

asio::awaitable<void> endless_loop(std::shared_ptr<OneShotEvent> ended, LoopControl control) {
  SetOnExit on_exit{ended};
  // sleep yields false once the loop is told to stop; otherwise it wakes every 500 ms and the loop
  // goes round again.
  while (co_await control.sleep(500ms)) {
  }
}

// The job runs on a pool thread other than the caller's, returns its callable's value (41 + 1
// gives 42), and also works for void.
TEST(RunBlocking, runs_on_the_pool_and_returns_the_result) {
  Runtime runtime(2);
  auto status = runtime.block_on([]() -> asio::awaitable<base::Status> {
    const auto caller = std::this_thread::get_id();
    const auto on = co_await run_blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(on, caller);
    const int v = co_await run_blocking([] { return 41 + 1; });
    EXPECT_EQ(v, 42);
    co_await run_blocking([] {});
    co_return base::Status{};
  }());
  EXPECT_TRUE(status.has_value());
}

TEST(Runtime, runs_each_loop_on_a_thread_of_its_own_and_resumes_blocking_work_there) {
  Runtime runtime(3);
  const auto loops = runtime.loops();
  ASSERT_EQ(loops.size(), 3u);
  EXPECT_EQ(runtime.worker_count(), 3u);
  struct Seen {
    std::thread::id before, after;
    bool local = false;  // local_executor() named the loop it ran on
  };
  std::vector<std::promise<Seen>> promises(loops.size());
  for (std::size_t i = 0; i < loops.size(); ++i) {
    // Each promise is taken by reference into its coroutine; the vector is never resized
    // afterwards, so the references stay valid.
    asio::co_spawn(loops[i], [&runtime, &p = promises[i], loop = loops[i]]() -> asio::awaitable<void> {
      Seen seen;
      seen.before = std::this_thread::get_id();
      seen.local = asio::any_io_executor(runtime.local_executor()) == loop;
      co_await run_blocking([] { std::this_thread::sleep_for(1ms); });
      seen.after = std::this_thread::get_id();
      p.set_value(seen);
    }, asio::detached);
  }
  std::vector<std::thread::id> threads;
  for (auto& p : promises) {
    const Seen seen = p.get_future().get();
    EXPECT_EQ(seen.after, seen.before);  // back on the loop that asked
    EXPECT_TRUE(seen.local);
    threads.push_back(seen.before);
  }
  std::sort(threads.begin(), threads.end());
  // unique returning end shows that no two loops shared a thread.
  EXPECT_EQ(std::unique(threads.begin(), threads.end()), threads.end());
  // Off the loops, local_executor() is the main loop's.
  EXPECT_TRUE(asio::any_io_executor(runtime.local_executor()) == loops.front());
  EXPECT_TRUE(asio::any_io_executor(runtime.executor()) == loops.front());
}

// The coroutine on loop i waits on a timer of loop (i + 1) % 3; for example, loop 2 waits on loop
// 0's timer. The hour-long timers never fire, so all three coroutines are suspended at teardown,
// and three CountOnExit destructors must run.
TEST(Runtime, going_away_destroys_the_tasks_suspended_on_every_loop) {
  auto ended = std::make_shared<std::atomic<int>>(0);
  struct CountOnExit {
    std::shared_ptr<std::atomic<int>> n;
    ~CountOnExit() { ++*n; }
  };
  std::atomic<int> waiting{0};
  {
    Runtime runtime(3);
    const auto loops = runtime.loops();
    for (std::size_t i = 0; i < loops.size(); ++i) {
      // Each waits on a timer of the next loop, which goes away first for
      // one of them.
      auto timer = std::make_shared<asio::steady_timer>(loops[(i + 1) % loops.size()], 1h);
      // Values are passed as parameters so they live in the frame; waiting refers to a variable
      // that outlives the runtime's block.
      asio::co_spawn(loops[i], [](auto timer, auto ended, std::atomic<int>& waiting) -> asio::awaitable<void> {
        CountOnExit on_exit{ended};
        ++waiting;
        co_await timer->async_wait(asio::use_awaitable);
      }(timer, ended, waiting), asio::detached);
    }
    while (waiting.load() < 3) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(ended->load(), 3);
}

// A stoppable job that waits for its stop, as a long search does its
// walk: it says that it started, and answers whether the stop came
// (false only after a patience far beyond any real wait).
struct WaitForStop {
  // These are shared_ptrs so every copy of the job, each passed by value, shares one event and one
  // flag.
  std::shared_ptr<OneShotEvent> started = std::make_shared<OneShotEvent>();
  std::shared_ptr<std::atomic<bool>> saw_stop = std::make_shared<std::atomic<bool>>(false);
  bool operator()(std::stop_token stop) const {
    started->set();
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    // The predicate is never true, so the wait returns only on a stop request or after 60 s;
    // stop_requested tells which happened.
    never.wait_for(lock, stop, 60s, [] { return false; });
    saw_stop->store(stop.stop_requested());
    return stop.stop_requested();
  }
};

// The ways a stoppable job learns that nobody waits for it any more: the
// awaiting call is cancelled on its strand (its client went away or its
// deadline passed), or the service begins to shut down.
TEST(RunBlocking, a_stoppable_job_stops_when_its_caller_is_cancelled_or_the_service_stops) {
  enum class Stop { CallCancelled, ServiceStopping };
  for (const Stop how : {Stop::CallCancelled, Stop::ServiceStopping}) {
    Runtime runtime(2);
    auto status = runtime.block_on([](Stop how) -> asio::awaitable<base::Status> {
      auto strand = asio::make_strand(co_await asio::this_coro::executor);
      asio::cancellation_signal cancel;
      WaitForStop job;
      std::promise<bool> answered;
      asio::co_spawn(strand, run_blocking_stoppable(job),
                     asio::bind_cancellation_slot(cancel.slot(), [&answered](std::exception_ptr e, bool stopped) {
                       answered.set_value(!e && stopped);
                     }));
      EXPECT_TRUE(co_await job.started->wait(Clock::now() + 30s));
      if (how == Stop::CallCancelled) {
        // The signal is emitted on the strand that runs the spawned operation, not from this
        // coroutine's executor.
        asio::post(strand, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
      } else {
        current_runtime().stop_stoppable_work();
      }
      auto result = answered.get_future();
      // Waiting on the future blocks a thread, so it runs on the pool and leaves the loop free to
      // run the completion handler.
      co_await run_blocking([&result] { result.wait(); });
      EXPECT_TRUE(result.get()) << (how == Stop::CallCancelled ? "cancelled" : "service stopping");
      co_return base::Status{};
    }(how));
    EXPECT_TRUE(status.has_value());
  }
}

// A job still running when the runtime goes is stopped, not waited for:
// the runtime's end returns as soon as the job has seen its stop.
TEST(RunBlocking, the_runtime_end_stops_a_stoppable_job_still_running) {
  // The job lives outside the runtime so its flag can be read after the runtime is destroyed.
  WaitForStop job;
  {
    Runtime runtime(2);
    auto status = runtime.block_on([](WaitForStop job) -> asio::awaitable<base::Status> {
      // The exception-ignoring handler plus the early return from block_on leave the job still
      // running when the runtime goes.
      asio::co_spawn(
          co_await asio::this_coro::executor,
          [](WaitForStop job) -> asio::awaitable<void> { co_await run_blocking_stoppable(job); }(job),
          [](std::exception_ptr) {});
      EXPECT_TRUE(co_await job.started->wait(Clock::now() + 30s));
      co_return base::Status{};
    }(job));
    EXPECT_TRUE(status.has_value());
  }
  EXPECT_TRUE(job.saw_stop->load());
}

TEST(BlockingPool, grows_up_to_its_limit_and_runs_every_job) {
  // The pool holds at most 3 threads, and an idle thread ends after 100 ms. All 8 jobs block on
  // the gate, so the thread count can reach its limit but never pass it.
  BlockingPool pool(3, 100ms);
  std::atomic<int> ran{0};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  for (int i = 0; i < 8; ++i) {
    pool.submit([&ran, gate] {
      gate.wait();
      ++ran;
    });
  }
  EXPECT_LE(pool.thread_count(), 3u);
  release.set_value();
  while (ran.load() < 8) std::this_thread::sleep_for(1ms);
  // Idle threads end after the keep-alive period.
  while (pool.thread_count() > 0) std::this_thread::sleep_for(5ms);
}

TEST(BlockingPool, gives_each_job_to_the_thread_that_waited_least) {
  // The 10 s keep-alive keeps idle threads alive for the whole test.
  BlockingPool pool(3, 10s);
  auto wait_idle = [&pool](std::size_t n) {
    while (pool.idle_thread_count() != n) std::this_thread::sleep_for(1ms);
  };
  // Three threads, all started while the others are busy.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> started{0};
  for (int i = 0; i < 3; ++i) {
    // Each job holds its thread at the gate, forcing the pool to start all three threads.
    pool.submit([&started, gate] {
      ++started;
      gate.wait();
    });
  }
  while (started.load() < 3) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(pool.thread_count(), 3u);
  release.set_value();
  wait_idle(3);

  // One job at a time, each submitted once the last one's thread waits
  // again: every one runs on that same thread.
  std::vector<std::thread::id> ran_on;
  for (int i = 0; i < 12; ++i) {
    std::promise<std::thread::id> ran;
    auto id = ran.get_future();
    pool.submit([&ran] { ran.set_value(std::this_thread::get_id()); });
    ran_on.push_back(id.get());
    // Waiting for three idle threads makes sure the thread that ran the last job is waiting again
    // before the next submit.
    wait_idle(3);
  }
  EXPECT_EQ(std::count(ran_on.begin(), ran_on.end(), ran_on.front()), 12) << "jobs moved between waiting threads";
}

TEST(TrackedTasks, count_while_running_and_wake_the_waiter_when_done) {
  CapturedLog log;
  Runtime runtime(2);
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto status = runtime.block_on([](auto done) -> asio::awaitable<base::Status> {
    // One task sleeps 200 ms and one ends at once; the wait has a 10 s limit but should end when
    // the count reaches zero.
    spawn_tracked(sleep_then_set(200ms, done));
    spawn_tracked([]() -> asio::awaitable<void> { co_return; }());
    EXPECT_GE(IN_FLIGHT_TASKS.load(), 1u);
    const auto start = Clock::now();
    co_await wait_in_flight(10s);
    EXPECT_TRUE(done->load());
    EXPECT_LT(Clock::now() - start, 8s);  // woken by the task, not the grace period
    co_return base::Status{};
  }(done));
  EXPECT_TRUE(status.has_value());
  EXPECT_EQ(IN_FLIGHT_TASKS.load(), 0u);
  EXPECT_EQ(log.count("在途后台任务已全部完成"), 1u);
}

TEST(TrackedTasks, the_grace_period_ends_the_wait_and_shutdown_drops_the_task) {
  CapturedLog log;
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    Runtime runtime(2);
    auto status = runtime.block_on([](auto done) -> asio::awaitable<base::Status> {
      // The 30 s task outlives the 300 ms grace period, so the wait logs one task still in flight
      // and returns.
      spawn_tracked(sleep_then_set(30s, done));
      co_await wait_in_flight(300ms);
      co_return base::Status{};
    }(done));
    EXPECT_TRUE(status.has_value());
    EXPECT_EQ(log.count("\"message\":\"优雅关闭宽限期内仍有后台任务未完成，将继续退出\","
                        "\"in_flight\":1}"),
              1u);
    EXPECT_EQ(IN_FLIGHT_TASKS.load(), 1u);
  }
  // The runtime went with the task still suspended: its guard still ran.
  EXPECT_FALSE(done->load());
  EXPECT_EQ(IN_FLIGHT_TASKS.load(), 0u);
}

TEST(TrackedTasks, wait_in_flight_aborts_the_commit_loop) {
  Runtime runtime(2);
  auto loop_ended = std::make_shared<OneShotEvent>();
  auto status = runtime.block_on([](auto ended) -> asio::awaitable<base::Status> {
    // The registered factory receives a LoopControl; wait_in_flight must clear the handle and stop
    // the loop, whose SetOnExit then sets ended.
    set_loop_handle([ended](LoopControl c) { return endless_loop(ended, std::move(c)); });
    EXPECT_TRUE(loop_handle_present());
    co_await wait_in_flight(1s);
    EXPECT_FALSE(loop_handle_present());
    EXPECT_TRUE(co_await ended->wait(Clock::now() + 5s));
    co_return base::Status{};
  }(loop_ended));
  EXPECT_TRUE(status.has_value());
}

TEST(Notify, a_broadcast_between_check_and_wait_is_not_lost) {
  Runtime runtime(2);
  auto status = runtime.block_on([]() -> asio::awaitable<base::Status> {
    Notify notify;
    auto waiter = notify.register_waiter();
    // A broadcast reaches waiters already registered even before they wait; a waiter registered
    // afterwards gets nothing and times out after 50 ms.
    notify.notify_waiters();  // after registration, before the wait
    EXPECT_TRUE(co_await waiter->wait(Clock::now() + 5s));
    auto late = notify.register_waiter();
    EXPECT_FALSE(co_await late->wait(Clock::now() + 50ms));  // no stored permit
    co_return base::Status{};
  }());
  EXPECT_TRUE(status.has_value());
}

TEST(Maintenance, records_results_and_an_aborted_run) {
  auto [running, status] = maintenance_status();
  EXPECT_FALSE(running);
  EXPECT_EQ(status, nullptr);
  // Each guard expects the running flag to be set and clears it when it ends, so the flag is set
  // before each one.
  MAINTENANCE_RUNNING.store(true);
  {
    MaintenanceGuard guard;
    // finish({3, 4}) records success with those counts, so counts[1] is 4.
    guard.finish(std::pair<std::uint64_t, std::uint64_t>{3, 4});
  }
  std::tie(running, status) = maintenance_status();
  EXPECT_FALSE(running);
  ASSERT_NE(status, nullptr);
  EXPECT_TRUE(status->success);
  EXPECT_EQ(status->counts[1], 4u);

  MAINTENANCE_RUNNING.store(true);
  {
    MaintenanceGuard guard;
    // The recorded message puts the context first, joined to the original error by ": ".
    guard.finish(std::unexpected(base::Error("磁盘已满").context("清理失败")));
  }
  EXPECT_EQ(MAINTENANCE_STATUS.load()->message, "清理失败: 磁盘已满");

  MAINTENANCE_RUNNING.store(true);
  { MaintenanceGuard dropped; }
  std::tie(running, status) = maintenance_status();
  EXPECT_FALSE(running);
  EXPECT_FALSE(status->success);
  EXPECT_EQ(status->message, "维护任务异常中断（可能 panic 或被取消）");
  EXPECT_EQ(status->counts[0], 0u);
}

TEST(RpcListener, falls_back_to_ipv4_when_ipv6_cannot_bind) {
  CapturedLog log;
  asio::io_context io;
  auto listener = bind_rpc_listener(io, "::2");  // not an address of this host
  ASSERT_TRUE(listener.has_value());
  EXPECT_EQ(listener->host, "127.0.0.1");
  EXPECT_NE(listener->port, 0);
  EXPECT_EQ(listener->acceptor.local_endpoint().port(), listener->port);
  EXPECT_EQ(log.count("IPv6 回环 [::1]:0 绑定失败，回退到 127.0.0.1"), 1u);
}

}  // namespace
}  // namespace orvel::core
