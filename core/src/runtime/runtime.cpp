#include "core/src/runtime/runtime.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <atomic>
#include <future>

#include "base/panic.h"
#include "base/processors.h"
#include "base/thread.h"

namespace orvel::core {
namespace {

std::atomic<Runtime*> g_runtime{nullptr};

}  // namespace

unsigned default_io_workers() {
  return static_cast<unsigned>(std::max<std::size_t>(2, base::available_processors() / 4));
}

Runtime::Runtime(unsigned workers, std::size_t max_blocking_threads)
    : io_(static_cast<int>(workers == 0 ? default_io_workers() : workers)), blocking_(max_blocking_threads) {
  Runtime* expected = nullptr;
  ORVEL_CHECK(g_runtime.compare_exchange_strong(expected, this));
  if (workers == 0) workers = default_io_workers();
  work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
      io_.get_executor());
  for (unsigned i = 0; i < workers; ++i) {
    workers_.push_back(base::start_thread("orvel-worker", [this] { io_.run(); }));
  }
}

Runtime::~Runtime() {
  stop_stoppable_work();
  work_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  // Running blocking jobs finish (a job waiting on standard input sees the
  // shutdown descriptor); their completions land in the stopped io_context
  // and are destroyed with it.
  blocking_.shutdown();
  g_runtime.store(nullptr);
}

base::Status Runtime::block_on(asio::awaitable<base::Status> main) {
  std::promise<base::Status> done;
  auto result = done.get_future();
  asio::co_spawn(io_, std::move(main),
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

}  // namespace orvel::core
