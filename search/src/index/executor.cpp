/*
 * Creates executors and logs failed sends from the pool tasks of map.
 */
#include "search/src/index/executor.h"

#include "base/log.h"
#include "search/common/io_error.h"

namespace sorvik {

std::shared_ptr<const Executor> Executor::single_thread() {
  // All single-thread requests share one executor whose null pool selects the caller-thread path
  // of map.
  static const auto kSingle = std::make_shared<const Executor>(nullptr);
  return kSingle;
}

EngineResult<std::shared_ptr<const Executor>> Executor::multi_thread(std::size_t num_threads, std::string prefix) {
  auto pool = orvel::base::ThreadPool::start(num_threads, std::move(prefix));
  // The pool's error is taken as an errno value, and its I/O text becomes the SystemError message.
  if (!pool) return std::unexpected(EngineError::system_error(IoError::from_errno(pool.error()).display()));
  return std::make_shared<const Executor>(std::move(*pool));
}

void Executor::log_send_failure() {
  orvel::base::log_error("sorvik::core::executor",
                         "Failed to send search task. It probably means all search threads have panicked. "
                         "SendError(..)");
}

}  // namespace sorvik
