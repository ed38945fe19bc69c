#include "core/src/runtime/runtime.h"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "base/memory_trim.h"
#include "base/panic.h"
#include "base/processors.h"
#include "base/thread.h"

namespace orvel::core {

// An io_context run by one thread. The concurrency hint 1 lets asio keep
// what the loop posts to itself in a queue of the thread's own, without the
// lock; only hand-overs from other threads take it.
class Runtime::Loop : public asio::io_context {
 public:
  Loop() : asio::io_context(1), work_(asio::make_work_guard(*this)) {}
  ~Loop() = default;

  void start(std::size_t index);
  // Ends run(); pending work stays, to be destroyed by shutdown().
  void stop_and_join() {
    work_.reset();
    stop();
    if (thread_.joinable()) thread_.join();
  }
  // Destroys the handlers (and so the suspended coroutines) still queued or
  // waiting on this loop. Every loop is shut down before any is destroyed:
  // a coroutine on one loop may own a timer or socket of another.
  using asio::execution_context::shutdown;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

namespace {

std::atomic<Runtime*> g_runtime{nullptr};
thread_local asio::io_context* t_loop = nullptr;  // the loop this thread runs

}  // namespace

void Runtime::Loop::start(std::size_t index) {
  thread_ = base::start_thread(index == 0 ? "orvel-main" : "orvel-worker", [this] {
    t_loop = this;
    run();
  });
}

unsigned default_workers() { return static_cast<unsigned>(base::available_processors()); }

Runtime::Runtime(unsigned workers, std::size_t max_blocking_threads) : blocking_(max_blocking_threads) {
  Runtime* expected = nullptr;
  ORVEL_CHECK(g_runtime.compare_exchange_strong(expected, this));
  if (workers == 0) workers = default_workers();
  for (unsigned i = 0; i < workers; ++i) loops_.push_back(std::make_unique<Loop>());
  for (std::size_t i = 0; i < loops_.size(); ++i) loops_[i]->start(i);
}

Runtime::~Runtime() {
  stop_stoppable_work();
  for (auto& loop : loops_) loop->stop_and_join();
  // Running blocking jobs finish (a job waiting on standard input sees the
  // shutdown descriptor); their completions land in stopped loops and are
  // destroyed with them.
  blocking_.shutdown();
  for (auto& loop : loops_) loop->shutdown();
  loops_.clear();
  g_runtime.store(nullptr);
}

asio::io_context& Runtime::io() { return *loops_.front(); }

asio::io_context::executor_type Runtime::local_executor() {
  return (t_loop != nullptr ? *t_loop : io()).get_executor();
}

std::vector<asio::any_io_executor> Runtime::loops() {
  std::vector<asio::any_io_executor> out;
  out.reserve(loops_.size());
  for (auto& loop : loops_) out.emplace_back(loop->get_executor());
  return out;
}

base::Status Runtime::block_on(asio::awaitable<base::Status> main) {
  std::promise<base::Status> done;
  auto result = done.get_future();
  asio::co_spawn(io(), std::move(main),
                 [&done](std::exception_ptr e, base::Status status) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       base::panic(std::string("main task failed with an exception: ") + ex.what());
                     } catch (...) {
                       base::panic("main task failed with an exception");
                     }
                   }
                   done.set_value(std::move(status));
                 });
  return result.get();
}

Runtime& current_runtime() {
  Runtime* r = g_runtime.load();
  ORVEL_CHECK(r != nullptr);
  return *r;
}

namespace {

base::WorkSinceGiveBack& work_since_give_back() {
  static base::WorkSinceGiveBack work(kGiveBackAfterDocuments);
  return work;
}

std::atomic<std::uint64_t> g_give_backs{0};

void give_back_now() {
  work_since_give_back().reset();
  base::give_back_free_memory();
  g_give_backs.fetch_add(1);
}

}  // namespace

void give_back_memory_soon() {
  // Set while a give-back is queued and has not started: a request then
  // finds it will be served.
  static std::atomic<bool> queued{false};
  Runtime* runtime = g_runtime.load();
  if (runtime == nullptr) {
    give_back_now();
    return;
  }
  if (queued.exchange(true)) return;
  // Cleared when the job starts, or when a pool that is shutting down
  // drops it unrun: a later runtime of the process must still be served.
  std::shared_ptr<void> queued_mark(nullptr, [](void*) { queued.store(false); });
  runtime->blocking().submit([queued_mark = std::move(queued_mark)]() mutable {
    queued_mark.reset();
    give_back_now();
  });
}

void count_work_for_give_back(std::uint64_t documents) {
  if (work_since_give_back().add(documents)) give_back_memory_soon();
}

std::uint64_t memory_give_backs() { return g_give_backs.load(); }

}  // namespace orvel::core
