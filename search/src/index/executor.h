// Runs one computation per argument (per segment of a searcher, or per
// warmer of a reader) and gathers the results in argument order: either on
// the calling thread, one after the other, or spread over a pool of named
// threads. Searches use the single-thread mode; reader warming its own pool.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/thread_pool.h"
#include "search/src/error.h"

namespace sorvik {

class Executor {
 public:
  // Runs everything on the caller's thread.
  static std::shared_ptr<const Executor> single_thread();
  // A pool of num_threads threads named prefix + index; a pool the system
  // refuses is a SystemError. requires: num_threads >= 1.
  static EngineResult<std::shared_ptr<const Executor>> multi_thread(std::size_t num_threads, std::string prefix);

  bool is_single_thread() const { return pool_ == nullptr; }

  // f(argument) for every argument; the results in argument order, or the
  // first error (single thread: the first in argument order, which stops
  // the run; pool: the first received). f is shared by every task and must
  // be safe to call from several threads at once in pool mode.
  // requires: not called from a thread of this executor's own pool.
  template <class Arg, class F>
  auto map(const F& f, const std::vector<Arg>& args) const
      -> EngineResult<std::vector<typename std::invoke_result_t<const F&, const Arg&>::value_type>> {
    using R = typename std::invoke_result_t<const F&, const Arg&>::value_type;
    std::vector<R> results;
    results.reserve(args.size());
    if (pool_ == nullptr) {
      for (const Arg& arg : args) {
        auto r = f(arg);
        if (!r) return std::unexpected(std::move(r.error()));
        results.push_back(std::move(*r));
      }
      return results;
    }
    using Message = std::pair<std::size_t, EngineResult<R>>;
    auto [sender, receiver] = orvel::base::unbounded_channel<Message>();
    pool_->scope([&](orvel::base::ThreadPool::Scope& scope) {
      for (std::size_t i = 0; i < args.size(); ++i) {
        scope.spawn([&f, &args, i, tx = sender]() mutable {
          if (!tx.send(Message(i, f(args[i])))) log_send_failure();
        });
      }
    });
    // Every task has ended: with the last sender gone the stream ends after
    // the last message.
    { auto last = std::move(sender); }
    std::vector<std::optional<R>> slots(args.size());
    while (auto message = receiver.recv()) {
      if (!message->second) return std::unexpected(std::move(message->second.error()));
      slots[message->first] = std::move(*message->second);
    }
    for (auto& slot : slots) {
      if (!slot) return std::unexpected(EngineError::internal_error("One of the mapped execution failed."));
      results.push_back(std::move(*slot));
    }
    return results;
  }

  explicit Executor(std::unique_ptr<orvel::base::ThreadPool> pool) : pool_(std::move(pool)) {}

 private:
  static void log_send_failure();

  std::unique_ptr<orvel::base::ThreadPool> pool_;
};

}  // namespace sorvik
