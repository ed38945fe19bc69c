// Shared in-flight fetches: callers that miss a cache for the same key at
// the same time share one network fetch instead of each sending their own.
//
// A fetch runs as a task of its own on the runtime, not inside the call
// that started it, and removes its own entry from the table when it
// completes, whatever the outcome and whether or not anyone still waits
// for it. So a caller that is cancelled while it waits leaves nothing
// behind, a failure reaches only the callers that were waiting for it, and
// the next miss after a failure starts a fresh fetch.
//
// Every waiter receives a copy of the shared value, or an error derived
// from the shared error by reduce_shared_error (see there).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orvel::core::api {

// The error a caller of a failed shared fetch receives: the shared error's
// own text over its root cause's text, the causes between them dropped (a
// single level when the root is empty or the same text). The kinds of the
// whole chain (timeout, network, not found) stay with it, so the caller's
// status is decided as for the original error.
base::Error reduce_shared_error(const base::Error& shared);

// requires: the table outlives every fetch it starts (the tables are
// process-wide).
template <typename K, typename V, typename Hash = std::hash<K>>
class InflightFetches {
 public:
  using Value = std::shared_ptr<const V>;
  static constexpr std::size_t kShards = 16;

  InflightFetches() = default;
  InflightFetches(const InflightFetches&) = delete;
  InflightFetches& operator=(const InflightFetches&) = delete;

  // Joins the fetch running for `key`. When none runs, `recheck()` (giving
  // a Value, null when absent) is asked first under the key's lock, so that
  // a fetch that completed a moment ago is found where it put its value;
  // otherwise `start()` (giving an asio::awaitable<base::Result<Value>>)
  // runs as a new shared fetch on `executor`.
  //
  // requires: `recheck` and `start` are named objects that outlive the
  // call (g++ 12 mishandles temporaries passed to a coroutine inside
  // co_await, and copies by-value class parameters bytewise).
  template <typename Recheck, typename Start>
  asio::awaitable<base::Result<Value>> run(const asio::any_io_executor& executor, const K& key, Recheck&& recheck,
                                           Start&& start) {
    std::shared_ptr<Flight> flight;
    Value done;
    bool owner = false;
    {
      Shard& shard = shard_for(key);
      std::lock_guard lock(shard.mu);
      if (auto it = shard.flights.find(key); it != shard.flights.end()) {
        flight = it->second;
      } else if (done = recheck(); !done) {
        flight = std::make_shared<Flight>();
        shard.flights.emplace(key, flight);
        owner = true;
      }
    }
    if (done) co_return base::Result<Value>(std::move(done));
    if (owner) {
      using Fetch = std::decay_t<Start>;
      auto job = std::make_shared<Job<Fetch>>(Job<Fetch>{this, key, flight, Fetch(start)});
      auto task = drive(std::move(job));
      asio::co_spawn(executor, std::move(task), asio::detached);
    }
    Outcome outcome = co_await wait(flight);
    flight.reset();
    if (outcome) co_return std::move(*outcome);
    std::shared_ptr<const base::Error> error = std::move(outcome.error());
    // A joiner that is the last to hold the shared error takes it whole.
    if (!owner && error.use_count() == 1) co_return std::unexpected(*error);
    co_return std::unexpected(reduce_shared_error(*error));
  }

  // The number of fetches running.
  std::size_t running() const {
    std::size_t n = 0;
    for (const auto& shard : shards_) {
      std::lock_guard lock(shard.mu);
      n += shard.flights.size();
    }
    return n;
  }

 private:
  using Outcome = std::expected<Value, std::shared_ptr<const base::Error>>;

  // One running fetch: its outcome once known, and the callers waiting.
  struct Flight {
    std::mutex mu;
    std::optional<Outcome> outcome;
    std::vector<std::move_only_function<void(Outcome)>> waiters;

    void complete(Outcome o) {
      std::vector<std::move_only_function<void(Outcome)>> woken;
      {
        std::lock_guard lock(mu);
        if (outcome) return;
        outcome = o;
        woken.swap(waiters);
      }
      for (auto& w : woken) w(o);
    }
    void add_waiter(std::move_only_function<void(Outcome)> w) {
      std::unique_lock lock(mu);
      if (!outcome) {
        waiters.push_back(std::move(w));
        return;
      }
      Outcome o = *outcome;
      lock.unlock();
      w(std::move(o));
    }
  };

  template <typename Start>
  struct Job {
    InflightFetches* table;
    K key;
    std::shared_ptr<Flight> flight;
    Start start;
  };

  struct alignas(64) Shard {
    mutable std::mutex mu;
    std::unordered_map<K, std::shared_ptr<Flight>, Hash> flights;
  };

  Shard& shard_for(const K& key) {
    const std::uint64_t h = static_cast<std::uint64_t>(hash_(key)) * 0x9E3779B97F4A7C15ULL;
    return shards_[h >> 60];
  }
  static_assert(kShards == 16, "shard_for takes the top four bits");

  void remove(const K& key, const std::shared_ptr<Flight>& flight) {
    Shard& shard = shard_for(key);
    std::lock_guard lock(shard.mu);
    if (auto it = shard.flights.find(key); it != shard.flights.end() && it->second == flight) shard.flights.erase(it);
  }

  static asio::awaitable<Outcome> wait(const std::shared_ptr<Flight>& flight) {
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
        [&flight](auto handler) {
          flight->add_waiter([h = std::move(handler)](Outcome o) mutable {
            auto ex = asio::get_associated_executor(h);
            asio::post(ex, [h = std::move(h), o = std::move(o)]() mutable { std::move(h)(std::move(o)); });
          });
        },
        asio::use_awaitable);
  }

  // The fetch's own task. Its entry goes when it completes; should the task
  // itself be destroyed unfinished (the runtime shutting down), the guard
  // still removes the entry and releases the waiters with an error.
  template <typename Start>
  static asio::awaitable<void> drive(std::shared_ptr<Job<Start>> job) {
    struct Guard {
      Job<Start>& job;
      ~Guard() {
        job.table->remove(job.key, job.flight);
        job.flight->complete(std::unexpected(std::make_shared<const base::Error>("共享请求在完成前被中止")));
      }
    } guard{*job};
    Outcome outcome;
    try {
      base::Result<Value> result = co_await job->start();
      if (result) outcome = std::move(*result);
      else outcome = std::unexpected(std::make_shared<const base::Error>(std::move(result.error())));
    } catch (const std::exception& e) {
      outcome = std::unexpected(std::make_shared<const base::Error>(std::string("共享请求异常: ") + e.what()));
    }
    job->table->remove(job->key, job->flight);
    job->flight->complete(std::move(outcome));
  }

  [[no_unique_address]] Hash hash_;
  std::array<Shard, kShards> shards_;
};

}  // namespace orvel::core::api
