#include "core/src/storage/memory/memory_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace orvel::core::storage::memory {
namespace {

using namespace std::chrono_literals;

// Time moves only when the test says so.
class FakeClock final : public CacheClock {
 public:
  CacheTime now() const override { return CacheTime(CacheDuration(nanos_.load())); }
  void advance(CacheDuration d) { nanos_ += d.count(); }

 private:
  std::atomic<std::int64_t> nanos_{1'000'000'000};
};

struct Fixture {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  MemoryCache<int, std::string> make(CacheLimits limits) {
    return MemoryCache<int, std::string>(limits, {}, clock);
  }
};

TEST(MemoryCache, time_to_live_counts_from_the_write_whatever_the_reads) {
  Fixture f;
  auto cache = f.make(CacheLimits::capacity(200).live(30s));
  cache.insert(1, std::string("page"));
  for (int i = 0; i < 29; ++i) {
    f.clock->advance(1s);
    ASSERT_NE(cache.get(1), nullptr) << i;
  }
  f.clock->advance(1s);  // t + 30 s
  EXPECT_EQ(cache.get(1), nullptr);
  EXPECT_EQ(cache.entry_count(), 0u);
  // A new write starts a new life.
  cache.insert(1, std::string("again"));
  f.clock->advance(29s);
  EXPECT_EQ(*cache.get(1), "again");
}

TEST(MemoryCache, time_to_idle_counts_from_the_last_access) {
  Fixture f;
  auto cache = f.make(CacheLimits::capacity(10000).idle(6h));
  cache.insert(1, std::string("read hourly"));
  cache.insert(2, std::string("never read"));
  for (int hour = 0; hour < 48; ++hour) {
    f.clock->advance(1h);
    ASSERT_NE(cache.get(1), nullptr) << hour;
  }
  EXPECT_EQ(cache.get(2), nullptr);
  // Idle for exactly the limit: gone.
  f.clock->advance(6h);
  EXPECT_EQ(cache.get(1), nullptr);
}

TEST(MemoryCache, both_expiries_apply_together) {
  Fixture f;
  auto cache = f.make(CacheLimits::capacity(100).live(900s).idle(300s));
  cache.insert(1, std::string("read every minute"));
  cache.insert(2, std::string("left alone"));
  for (int minute = 1; minute < 15; ++minute) {
    f.clock->advance(60s);
    ASSERT_NE(cache.get(1), nullptr) << minute;
    if (minute == 5) {
      EXPECT_EQ(cache.get(2), nullptr);  // 300 s idle
    }
  }
  f.clock->advance(60s);  // t + 900 s
  EXPECT_EQ(cache.get(1), nullptr);
}

TEST(MemoryCache, expired_entries_leave_memory_without_being_touched) {
  Fixture f;
  // The image cache's shape: weighed by bytes, expiring after 30 idle minutes.
  MemoryCache<int, std::string> images(
      CacheLimits::capacity(200 * 1024 * 1024).idle(1800s),
      [](const int&, const std::string& bytes) { return static_cast<std::uint32_t>(bytes.size()); },
      f.clock);
  for (int k = 0; k < 10; ++k) images.insert(k, std::string(1024 * 1024, 'x'));
  ASSERT_EQ(images.weighted_size(), 10u * 1024 * 1024);
  f.clock->advance(1800s);
  // One new image: the ten expired ones go with that insert.
  images.insert(100, std::string(1024, 'y'));
  EXPECT_EQ(images.entry_count(), 1u);
  EXPECT_EQ(images.weighted_size(), 1024u);

  // Without any insert, a sweep drops them (across every shard of a large
  // entry-count cache too); what is still live stays.
  auto pages = f.make(CacheLimits::capacity(10000).live(30s));
  for (int k = 0; k < 500; ++k) pages.insert(k, std::to_string(k));
  f.clock->advance(20s);
  pages.insert(1000, std::string("young"));
  f.clock->advance(10s);
  pages.sweep_expired();
  EXPECT_EQ(pages.entry_count(), 1u);
  EXPECT_EQ(*pages.get(1000), "young");
}

TEST(MemoryCache, entry_limit_drops_the_least_recently_used) {
  Fixture f;
  auto cache = f.make(CacheLimits::capacity(3));
  for (int k = 1; k <= 3; ++k) cache.insert(k, std::to_string(k));
  ASSERT_NE(cache.get(1), nullptr);  // 2 is now the least recently used
  cache.insert(4, std::string("4"));
  EXPECT_EQ(cache.entry_count(), 3u);
  EXPECT_EQ(cache.get(2), nullptr);
  EXPECT_NE(cache.get(1), nullptr);
  EXPECT_NE(cache.get(3), nullptr);
  EXPECT_NE(cache.get(4), nullptr);
  // Replacing a key does not grow the cache.
  cache.insert(4, std::string("four"));
  EXPECT_EQ(cache.entry_count(), 3u);
  EXPECT_EQ(*cache.get(4), "four");
}

TEST(MemoryCache, weight_limit_holds_the_total) {
  Fixture f;
  constexpr std::uint64_t kLimit = 200 * 1024 * 1024;
  MemoryCache<int, std::string> cache(
      CacheLimits::capacity(kLimit),
      [](const int&, const std::string& bytes) { return static_cast<std::uint32_t>(bytes.size()); },
      f.clock);
  // 300 MiB in 30 images of 10 MiB.
  for (int k = 0; k < 30; ++k) {
    cache.insert(k, std::string(10 * 1024 * 1024, 'x'));
    ASSERT_LE(cache.weighted_size(), kLimit) << k;
  }
  EXPECT_EQ(cache.entry_count(), 20u);
  EXPECT_EQ(cache.get(0), nullptr);
  EXPECT_NE(cache.get(29), nullptr);
  // One value heavier than the whole limit is not kept, and evicts nothing
  // it would not have to.
  cache.insert(100, std::string(kLimit + 1, 'y'));
  EXPECT_EQ(cache.get(100), nullptr);
  EXPECT_LE(cache.weighted_size(), kLimit);
}

TEST(MemoryCache, removes_one_key_or_every_matching_key) {
  Fixture f;
  MemoryCache<std::pair<std::string, int>, int, decltype([](const std::pair<std::string, int>& k) {
                return std::hash<std::string>()(k.first) ^ std::hash<int>()(k.second);
              })>
      cache(CacheLimits::capacity(100), {}, f.clock);
  for (int page = 1; page <= 3; ++page) {
    cache.insert({"uuid-a", page}, page);
    cache.insert({"uuid-b", page}, page);
  }
  cache.remove({"uuid-b", 2});
  EXPECT_EQ(cache.get({"uuid-b", 2}), nullptr);
  cache.remove_if([](const auto& key) { return key.first == "uuid-a"; });
  EXPECT_EQ(cache.entry_count(), 2u);
  for (int page = 1; page <= 3; ++page) EXPECT_EQ(cache.get({"uuid-a", page}), nullptr);
  EXPECT_NE(cache.get({"uuid-b", 1}), nullptr);
  EXPECT_NE(cache.get({"uuid-b", 3}), nullptr);
}

TEST(MemoryCache, values_outlive_their_entries) {
  Fixture f;
  auto cache = f.make(CacheLimits::capacity(1));
  cache.insert(1, std::string("kept by the reader"));
  auto v = cache.get(1);
  cache.insert(2, std::string("pushes 1 out"));
  cache.remove(2);
  EXPECT_EQ(*v, "kept by the reader");
}

TEST(MemoryCache, an_oversized_value_costs_no_other_entry_its_place) {
  Fixture f;
  MemoryCache<int, std::string> cache(
      CacheLimits::capacity(100),
      [](const int&, const std::string& bytes) { return static_cast<std::uint32_t>(bytes.size()); }, f.clock);
  cache.insert(1, std::string(60, 'a'));
  cache.insert(2, std::string(30, 'b'));
  cache.insert(3, std::string(101, 'c'));
  EXPECT_EQ(cache.get(3), nullptr);
  EXPECT_EQ(cache.entry_count(), 2u);
  // It still replaces: the earlier value under its key is gone.
  cache.insert(1, std::string(150, 'a'));
  EXPECT_EQ(cache.get(1), nullptr);
  EXPECT_NE(cache.get(2), nullptr);
  EXPECT_EQ(cache.weighted_size(), 30u);
}

TEST(MemoryCache, entries_read_since_the_last_pass_outlast_unread_ones) {
  Fixture f;
  auto cache = f.make(CacheLimits::capacity(4));
  for (int k = 1; k <= 4; ++k) cache.insert(k, std::to_string(k));
  ASSERT_NE(cache.get(1), nullptr);
  ASSERT_NE(cache.get(2), nullptr);
  // 1 and 2 are passed over once; the unread 3 and 4 go first.
  cache.insert(5, std::string("5"));
  cache.insert(6, std::string("6"));
  for (int k : {1, 2, 5, 6}) EXPECT_NE(cache.get(k), nullptr) << k;
  for (int k : {3, 4}) EXPECT_EQ(cache.get(k), nullptr) << k;
}

TEST(MemoryCache, a_sharded_cache_holds_its_limit_and_keeps_the_newest) {
  Fixture f;
  constexpr int kLimit = 10000;
  auto cache = f.make(CacheLimits::capacity(kLimit));
  for (int k = 0; k < 3 * kLimit; ++k) {
    cache.insert(k, std::to_string(k));
    if (k % 997 == 0) {
      ASSERT_LE(cache.entry_count(), static_cast<std::size_t>(kLimit)) << k;
    }
  }
  // Every shard received far more than its share, so every shard is full.
  EXPECT_EQ(cache.entry_count(), static_cast<std::size_t>(kLimit));
  EXPECT_EQ(cache.weighted_size(), static_cast<std::uint64_t>(kLimit));
  for (int k = 3 * kLimit - 200; k < 3 * kLimit; ++k) ASSERT_NE(cache.get(k), nullptr) << k;
  for (int k = 0; k < 200; ++k) ASSERT_EQ(cache.get(k), nullptr) << k;
  // Removal by predicate reaches every shard.
  cache.remove_if([](int k) { return k % 2 == 0; });
  EXPECT_EQ(cache.entry_count(), static_cast<std::size_t>(kLimit / 2));
}

TEST(MemoryCache, readers_and_writers_on_many_threads) {
  Fixture f;
  auto cache = f.make(CacheLimits::capacity(2048).idle(1h));
  std::vector<std::thread> threads;
  std::atomic<int> wrong = 0;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4000; ++i) {
        const int k = (i * 7 + t) % 3000;
        if (i % 3 == 0) cache.insert(k, std::to_string(k));
        if (auto v = cache.get(k); v && *v != std::to_string(k)) ++wrong;
        if (i % 101 == 0) cache.remove(k);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache.entry_count(), 2048u);
}

TEST(MemoryCacheLoading, concurrent_misses_share_one_load) {
  Fixture f;
  auto cache = f.make(CacheLimits::capacity(10));
  std::atomic<int> loads = 0;
  std::latch started(1), release(1);
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  threads.emplace_back([&] {
    auto v = cache.get_with(7, [&]() -> base::Result<std::string> {
      ++loads;
      started.count_down();
      release.wait();
      return "loaded";
    });
    got[0] = v ? **v : v.error().message();
  });
  started.wait();
  for (int i = 1; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto v = cache.get_with(7, [&]() -> base::Result<std::string> {
        ++loads;
        return "second load";
      });
      got[i] = v ? **v : v.error().message();
    });
  }
  // The joiners either wait for the running load or, once it is cached,
  // hit; none of them loads.
  release.count_down();
  for (auto& t : threads) t.join();
  EXPECT_EQ(loads.load(), 1);
  for (const auto& g : got) EXPECT_EQ(g, "loaded");
}

TEST(MemoryCacheLoading, a_failure_reaches_the_waiters_and_is_not_cached) {
  Fixture f;
  auto cache = f.make(CacheLimits::capacity(10));
  std::latch started(1), release(1);
  base::Result<std::shared_ptr<const std::string>> joined;
  std::thread starter([&] {
    (void)cache.get_with(7, [&]() -> base::Result<std::string> {
      started.count_down();
      release.wait();
      return base::make_error("请求超时", base::ErrorKind::kTimeout);
    });
  });
  started.wait();
  std::thread joiner([&] { joined = cache.get_with(7, []() -> base::Result<std::string> { return "x"; }); });
  // Give the joiner the chance to wait on the running load; whether it
  // does or loads after the failure, it must never see a cached failure.
  std::this_thread::yield();
  release.count_down();
  starter.join();
  joiner.join();
  if (!joined) {
    EXPECT_EQ(joined.error().message(), "请求超时");
    EXPECT_TRUE(joined.error().is_timeout());
  } else {
    // It came after the failure and loaded for itself.
    EXPECT_EQ(**joined, "x");
    cache.remove(7);
  }
  // The failure was not kept: the next caller loads again.
  auto again = cache.get_with(7, []() -> base::Result<std::string> { return "fresh"; });
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(**again, "fresh");
}

TEST(MemoryCacheLoading, an_abandoned_load_frees_its_key) {
  Fixture f;
  auto cache = f.make(CacheLimits::capacity(10));
  EXPECT_THROW((void)cache.get_with(7, []() -> base::Result<std::string> { throw std::runtime_error("stop"); }),
               std::runtime_error);
  auto v = cache.get_with(7, []() -> base::Result<std::string> { return "after"; });
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(**v, "after");
}

}  // namespace
}  // namespace orvel::core::storage::memory
