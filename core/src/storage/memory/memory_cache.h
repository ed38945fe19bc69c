// An in-memory cache of shared immutable values.
//
// Bounded by an entry count or, with a weigher, by the total weight of its
// entries; the least recently used entries go first when it is over. An
// entry may expire a fixed time after it was written (time-to-live) and a
// fixed time after it was last read or written (time-to-idle); an expired
// entry is never returned. Time comes from an injectable clock so that
// expiry can be tested without waiting.
//
// A miss can be loaded through get_with: concurrent misses of one key share
// one load, and the load's entry in the in-flight table is removed when the
// load ends, however it ends, so a failure is handed to the callers that
// were waiting for it and never to a later caller. A failure is never
// cached.
//
// Every operation is safe from any thread without outside locking. Values
// handed out stay valid for the reader when the entry is replaced or
// removed meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/error.h"

namespace orvel::core::storage::memory {

using CacheDuration = std::chrono::nanoseconds;
using CacheTime = std::chrono::steady_clock::time_point;

// Where a cache reads the time. Implementations must be safe to call from
// any thread.
class CacheClock {
 public:
  virtual ~CacheClock() = default;
  virtual CacheTime now() const = 0;
};

// The monotonic clock of the process.
class SteadyCacheClock final : public CacheClock {
 public:
  CacheTime now() const override { return std::chrono::steady_clock::now(); }
  static std::shared_ptr<const CacheClock> shared() {
    static const auto clock = std::make_shared<const SteadyCacheClock>();
    return clock;
  }
};

// Written as CacheLimits::capacity(200).live(30s).idle(5min).
struct CacheLimits {
  std::uint64_t max_capacity = 0;  // entries, or total weight when the cache weighs
  std::optional<CacheDuration> time_to_live;
  std::optional<CacheDuration> time_to_idle;

  static CacheLimits capacity(std::uint64_t max) {
    CacheLimits l;
    l.max_capacity = max;
    return l;
  }
  CacheLimits live(CacheDuration d) const {
    CacheLimits l = *this;
    l.time_to_live = d;
    return l;
  }
  CacheLimits idle(CacheDuration d) const {
    CacheLimits l = *this;
    l.time_to_idle = d;
    return l;
  }
};

template <typename K, typename V, typename Hash = std::hash<K>>
class MemoryCache {
 public:
  using Value = std::shared_ptr<const V>;
  // The weight of one entry; without a weigher every entry weighs 1.
  using Weigher = std::function<std::uint32_t(const K&, const V&)>;

  explicit MemoryCache(CacheLimits limits, Weigher weigher = {},
                       std::shared_ptr<const CacheClock> clock = SteadyCacheClock::shared())
      : limits_(limits), weigher_(std::move(weigher)), clock_(std::move(clock)) {}

  MemoryCache(const MemoryCache&) = delete;
  MemoryCache& operator=(const MemoryCache&) = delete;

  // The value under the key, or null when absent or expired. A hit counts
  // as an access for time-to-idle.
  Value get(const K& key) {
    std::lock_guard lock(mu_);
    return get_locked(key, clock_->now());
  }

  // Stores the value under the key, replacing an earlier one, then drops
  // least recently used entries while the cache is over its limit (the new
  // entry too, when it alone weighs more than the limit).
  void insert(const K& key, Value value) {
    const std::uint64_t weight = weigher_ ? weigher_(key, *value) : 1;
    std::lock_guard lock(mu_);
    const CacheTime now = clock_->now();
    erase_locked(key);
    lru_.push_front(key);
    entries_.emplace(key, Entry{std::move(value), weight, now, now, lru_.begin()});
    total_weight_ += weight;
    while (total_weight_ > limits_.max_capacity && !lru_.empty()) erase_locked(lru_.back());
  }
  void insert(const K& key, V value) { insert(key, std::make_shared<const V>(std::move(value))); }

  void remove(const K& key) {
    std::lock_guard lock(mu_);
    erase_locked(key);
  }

  // Drops every entry whose key satisfies the test.
  template <typename Pred>
  void remove_if(Pred pred) {
    std::lock_guard lock(mu_);
    for (auto it = lru_.begin(); it != lru_.end();) {
      const K& key = *it++;
      if (pred(key)) erase_locked(key);
    }
  }

  // The value under the key; on a miss, `load()` (giving a
  // base::Result<V>) runs once for every caller that misses the key while
  // it runs, on the thread of the first of them. Its value is cached and
  // handed to all of them; its failure is handed to all of them unchanged
  // (kinds included) and not cached. When the load ends without a result
  // (it throws), the waiting callers get an error and the key is free for
  // a new load.
  template <typename Load>
  base::Result<Value> get_with(const K& key, Load&& load) {
    std::shared_ptr<Flight> flight;
    bool starter = false;
    {
      std::unique_lock lock(mu_);
      if (Value hit = get_locked(key, clock_->now())) return hit;
      auto [it, inserted] = in_flight_.try_emplace(key);
      if (inserted) it->second = std::make_shared<Flight>();
      flight = it->second;
      starter = inserted;
      if (!starter) {
        flight_done_.wait(lock, [&] { return flight->result.has_value(); });
        return *flight->result;
      }
    }
    // The in-flight entry goes away when the load ends, however it ends.
    struct Finish {
      MemoryCache* cache;
      const K& key;
      Flight& flight;
      ~Finish() {
        std::lock_guard lock(cache->mu_);
        if (!flight.result) flight.result = base::Result<Value>(base::make_error("load cancelled"));
        cache->in_flight_.erase(key);
        cache->flight_done_.notify_all();
      }
    } finish{this, key, *flight};
    base::Result<V> loaded = std::forward<Load>(load)();
    if (!loaded) {
      std::lock_guard lock(mu_);
      flight->result = base::Result<Value>(std::unexpected(loaded.error()));
      return *flight->result;
    }
    Value value = std::make_shared<const V>(std::move(*loaded));
    insert(key, value);
    std::lock_guard lock(mu_);
    flight->result = value;
    return value;
  }

  std::size_t entry_count() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }
  std::uint64_t weighted_size() const {
    std::lock_guard lock(mu_);
    return total_weight_;
  }

 private:
  struct Entry {
    Value value;
    std::uint64_t weight;
    CacheTime written;
    CacheTime accessed;
    typename std::list<K>::iterator lru;
  };
  struct Flight {
    std::optional<base::Result<Value>> result;
  };

  bool expired(const Entry& e, CacheTime now) const {
    return (limits_.time_to_live && now - e.written >= *limits_.time_to_live) ||
           (limits_.time_to_idle && now - e.accessed >= *limits_.time_to_idle);
  }

  Value get_locked(const K& key, CacheTime now) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    if (expired(it->second, now)) {
      erase_locked(key);
      return nullptr;
    }
    it->second.accessed = now;
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    return it->second.value;
  }

  void erase_locked(const K& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    total_weight_ -= it->second.weight;
    lru_.erase(it->second.lru);
    entries_.erase(it);
  }

  const CacheLimits limits_;
  const Weigher weigher_;
  const std::shared_ptr<const CacheClock> clock_;

  mutable std::mutex mu_;
  std::condition_variable flight_done_;
  std::list<K> lru_;  // most recently used first
  std::unordered_map<K, Entry, Hash> entries_;
  std::uint64_t total_weight_ = 0;
  std::unordered_map<K, std::shared_ptr<Flight>, Hash> in_flight_;
};

}  // namespace orvel::core::storage::memory
