// An in-memory cache of shared immutable values.
//
// Bounded by an entry count or, with a weigher, by the total weight of its
// entries. When it is over, entries leave oldest first, except that one
// read since it was last passed over gets a second chance (it goes to the
// young end with its mark cleared): a read only sets a mark, so that
// readers on many threads write as little shared memory as possible. A
// large entry-count cache keeps that order per shard (see kShards). An
// entry may expire a fixed time after it was written (time-to-live) and a
// fixed time after it was last read or written (time-to-idle); an expired
// entry is never returned, and it does not stay resident until someone
// asks for it: an insert first drops the expired entries of its shard (at
// most once per kSweepGrain, so that a burst of inserts pays one walk), and
// sweep_expired() drops them all. Time comes from an injectable clock so that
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
#include <vector>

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

  // Entry-count caches of at least this many entries are split into
  // kShards independently locked shards, each with its own share of the
  // limit and its own age order, so that readers on many threads do not
  // queue on one lock. Smaller caches, and caches that weigh their entries
  // (one entry may weigh far more than a shard's share), keep one order.
  static constexpr std::size_t kShards = 16;
  static constexpr std::uint64_t kMinShardedCapacity = 1024;
  // Reads within this time of the last recorded access are not recorded.
  static constexpr CacheDuration kIdleGrain = std::chrono::milliseconds(1);
  // An insert walks its shard for expired entries at most this often.
  static constexpr CacheDuration kSweepGrain = std::chrono::seconds(1);

  explicit MemoryCache(CacheLimits limits, Weigher weigher = {},
                       std::shared_ptr<const CacheClock> clock = SteadyCacheClock::shared())
      : limits_(limits), weigher_(std::move(weigher)), clock_(std::move(clock)) {
    const std::size_t count = !weigher_ && limits_.max_capacity >= kMinShardedCapacity ? kShards : 1;
    shards_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      // The shares add up to the limit exactly.
      const std::uint64_t share = limits_.max_capacity / count + (i < limits_.max_capacity % count ? 1 : 0);
      shards_.push_back(std::make_unique<Shard>(share));
    }
  }

  MemoryCache(const MemoryCache&) = delete;
  MemoryCache& operator=(const MemoryCache&) = delete;

  // The value under the key, or null when absent or expired. A hit counts
  // as an access for time-to-idle.
  Value get(const K& key) {
    Shard& shard = shard_for(key);
    std::lock_guard lock(shard.mu);
    return get_locked(shard, key, clock_->now());
  }

  // Stores the value under the key, replacing an earlier one, then drops
  // the oldest unread entries while the cache is over its limit. A value
  // that alone weighs more than the limit only removes the earlier one.
  void insert(const K& key, Value value) {
    const std::uint64_t weight = weigher_ ? weigher_(key, *value) : 1;
    Shard& shard = shard_for(key);
    std::lock_guard lock(shard.mu);
    insert_locked(shard, key, std::move(value), weight, clock_->now());
  }
  void insert(const K& key, V value) { insert(key, std::make_shared<const V>(std::move(value))); }

  void remove(const K& key) {
    Shard& shard = shard_for(key);
    std::lock_guard lock(shard.mu);
    erase_locked(shard, key);
  }

  // Drops every entry whose key satisfies the test.
  template <typename Pred>
  void remove_if(Pred pred) {
    for (auto& shard : shards_) {
      std::lock_guard lock(shard->mu);
      for (auto it = shard->ages.begin(); it != shard->ages.end();) {
        const K& key = *it++;
        if (pred(key)) erase_locked(*shard, key);
      }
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
    Shard& shard = shard_for(key);
    std::shared_ptr<Flight> flight;
    {
      std::unique_lock lock(shard.mu);
      if (Value hit = get_locked(shard, key, clock_->now())) return hit;
      auto [it, inserted] = shard.in_flight.try_emplace(key);
      if (inserted) it->second = std::make_shared<Flight>();
      flight = it->second;
      if (!inserted) {
        shard.flight_done.wait(lock, [&] { return flight->result.has_value(); });
        return *flight->result;
      }
    }
    // The in-flight entry goes away when the load ends, however it ends.
    struct Finish {
      Shard& shard;
      const K& key;
      Flight& flight;
      ~Finish() {
        std::lock_guard lock(shard.mu);
        if (!flight.result) flight.result = base::Result<Value>(base::make_error("load cancelled"));
        shard.in_flight.erase(key);
        shard.flight_done.notify_all();
      }
    } finish{shard, key, *flight};
    base::Result<V> loaded = std::forward<Load>(load)();
    if (!loaded) {
      std::lock_guard lock(shard.mu);
      flight->result = base::Result<Value>(std::unexpected(loaded.error()));
      return *flight->result;
    }
    Value value = std::make_shared<const V>(std::move(*loaded));
    insert(key, value);
    std::lock_guard lock(shard.mu);
    flight->result = value;
    return value;
  }

  // Drops every expired entry now.
  void sweep_expired() {
    const CacheTime now = clock_->now();
    for (auto& shard : shards_) {
      std::lock_guard lock(shard->mu);
      drop_expired_locked(*shard, now);
    }
  }

  std::size_t entry_count() const {
    std::size_t n = 0;
    for (const auto& shard : shards_) {
      std::lock_guard lock(shard->mu);
      n += shard->entries.size();
    }
    return n;
  }
  std::uint64_t weighted_size() const {
    std::uint64_t n = 0;
    for (const auto& shard : shards_) {
      std::lock_guard lock(shard->mu);
      n += shard->weight;
    }
    return n;
  }

 private:
  struct Entry {
    Value value;
    std::uint64_t weight;
    CacheTime written;
    CacheTime accessed;
    typename std::list<K>::iterator age;
    bool read_since_passed = false;
  };
  struct Flight {
    std::optional<base::Result<Value>> result;
  };
  // Aligned apart so that two shards' locks never share a cache line.
  struct alignas(64) Shard {
    explicit Shard(std::uint64_t share) : capacity(share) {}
    const std::uint64_t capacity;
    mutable std::mutex mu;
    std::condition_variable flight_done;
    std::list<K> ages;  // youngest first
    std::unordered_map<K, Entry, Hash> entries;
    std::uint64_t weight = 0;
    std::unordered_map<K, std::shared_ptr<Flight>, Hash> in_flight;
    std::optional<CacheTime> last_sweep;
  };

  Shard& shard_for(const K& key) {
    if (shards_.size() == 1) return *shards_.front();
    // The key hashes of small integers are often the integers themselves:
    // spread them before taking the top bits.
    const std::uint64_t h = static_cast<std::uint64_t>(hash_(key)) * 0x9E3779B97F4A7C15ULL;
    return *shards_[h >> 60];
  }
  static_assert(kShards == 16, "shard_for takes the top four bits");

  bool expired(const Entry& e, CacheTime now) const {
    return (limits_.time_to_live && now - e.written >= *limits_.time_to_live) ||
           (limits_.time_to_idle && now - e.accessed >= *limits_.time_to_idle);
  }

  Value get_locked(Shard& shard, const K& key, CacheTime now) {
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return nullptr;
    if (expired(it->second, now)) {
      erase_locked(shard, key);
      return nullptr;
    }
    Entry& e = it->second;
    // Each write here moves a cache line between the readers' cores: mark
    // only what changed, and time-to-idle to the millisecond.
    if (!e.read_since_passed) e.read_since_passed = true;
    if (limits_.time_to_idle && now - e.accessed >= kIdleGrain) e.accessed = now;
    return e.value;
  }

  void drop_expired_locked(Shard& shard, CacheTime now) {
    shard.last_sweep = now;
    if (!limits_.time_to_live && !limits_.time_to_idle) return;
    for (auto it = shard.ages.begin(); it != shard.ages.end();) {
      const K& key = *it++;
      if (expired(shard.entries.find(key)->second, now)) erase_locked(shard, key);
    }
  }

  void insert_locked(Shard& shard, const K& key, Value value, std::uint64_t weight, CacheTime now) {
    erase_locked(shard, key);
    if (!shard.last_sweep || now - *shard.last_sweep >= kSweepGrain) drop_expired_locked(shard, now);
    // A value heavier than the whole limit is not kept, and costs no other
    // entry its place.
    if (weight > shard.capacity) return;
    shard.ages.push_front(key);
    shard.entries.emplace(key, Entry{std::move(value), weight, now, now, shard.ages.begin()});
    shard.weight += weight;
    while (shard.weight > shard.capacity) {
      auto oldest = shard.entries.find(shard.ages.back());
      if (oldest->second.read_since_passed) {
        oldest->second.read_since_passed = false;
        shard.ages.splice(shard.ages.begin(), shard.ages, oldest->second.age);
        continue;
      }
      erase_locked(shard, oldest->first);
    }
  }

  void erase_locked(Shard& shard, const K& key) {
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return;
    shard.weight -= it->second.weight;
    shard.ages.erase(it->second.age);
    shard.entries.erase(it);
  }

  const CacheLimits limits_;
  const Weigher weigher_;
  const std::shared_ptr<const CacheClock> clock_;
  [[no_unique_address]] Hash hash_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace orvel::core::storage::memory
