// The hand-over between threads: the channel, the one-shot result and the
// thread pool.
#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/oneshot.h"
#include "base/panic.h"
#include "base/thread_pool.h"

namespace orvel::base {
namespace {

using namespace std::chrono_literals;

TEST(Channel, ReceiversDrainEveryValueAfterTheLastSenderGoes) {
  auto [tx, rx] = bounded_channel<int>(8);
  {
    Sender<int> second = tx;
    ASSERT_TRUE(second.send(1));
  }
  ASSERT_TRUE(tx.send(2));
  Receiver<int> other = rx;
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(other.recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(other.try_recv(), std::nullopt);
}

TEST(Channel, SendingFailsOnceEveryReceiverIsGoneAndHandsTheValueBack) {
  auto [tx, rx] = bounded_channel<std::unique_ptr<int>>(1);
  ASSERT_TRUE(tx.send(std::make_unique<int>(1)));
  // The channel is full: this send waits until the receiver goes.
  std::thread dropper([rx = std::move(rx)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto gone = std::move(rx);
  });
  auto sent = tx.send(std::make_unique<int>(7));
  dropper.join();
  ASSERT_FALSE(sent);
  EXPECT_EQ(*sent.error().value, 7);
}

// Many producers and consumers over a channel of capacity 2: every value
// arrives exactly once, and the consumers all end when the producers do.
TEST(Channel, ManyProducersAndConsumersSeeEachValueOnce) {
  constexpr int kProducers = 4, kConsumers = 3, kEach = 500;
  auto [tx, rx] = bounded_channel<int>(2);
  std::vector<std::thread> threads;
  std::vector<std::vector<int>> received(kConsumers);
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([rx = rx, &mine = received[c]]() mutable {
      while (auto v = rx.recv()) mine.push_back(*v);
    });
  }
  { auto unused = std::move(rx); }
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([tx = tx, p]() mutable {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send(p * kEach + i));
    });
  }
  { auto unused = std::move(tx); }
  for (auto& t : threads) t.join();
  std::multiset<int> all;
  for (const auto& mine : received) all.insert(mine.begin(), mine.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kProducers * kEach));
  for (int v = 0; v < kProducers * kEach; ++v) EXPECT_EQ(all.count(v), 1u) << v;
}

TEST(OneShot, DeliversTheValueOrSaysNoneWillCome) {
  auto [tx, rx] = oneshot<std::string>();
  std::thread sender([tx = std::move(tx)]() mutable { EXPECT_TRUE(std::move(tx).send("merged")); });
  EXPECT_EQ(std::move(rx).wait(), "merged");
  sender.join();

  auto [dropped_tx, waiting_rx] = oneshot<int>();
  std::thread dropper([tx = std::move(dropped_tx)]() mutable { auto gone = std::move(tx); });
  EXPECT_EQ(std::move(waiting_rx).wait(), std::nullopt);
  dropper.join();

  auto [late_tx, gone_rx] = oneshot<int>();
  { auto gone = std::move(gone_rx); }
  EXPECT_FALSE(std::move(late_tx).send(1));
}

TEST(ThreadPool, NamesItsThreadsAndRunsEveryQueuedJobBeforeItGoes) {
  std::atomic<int> ran{0};
  std::mutex names_mutex;
  std::set<std::string> names;
  {
    auto pool = ThreadPool::start(2, "merge_thread_");
    ASSERT_TRUE(pool);
    EXPECT_EQ((*pool)->thread_count(), 2u);
    for (int i = 0; i < 50; ++i) {
      (*pool)->execute([&] {
        std::this_thread::sleep_for(100us);
        {
          std::lock_guard lock(names_mutex);
          names.insert(current_thread_name());
        }
        ++ran;
      });
    }
  }  // destroyed with jobs still queued
  EXPECT_EQ(ran.load(), 50);
  for (const auto& n : names) EXPECT_TRUE(n == "merge_thread_0" || n == "merge_thread_1") << n;
}

// A scope ends only when its jobs have, so they may borrow the caller's
// locals; each job's result travels back over a channel.
TEST(ThreadPool, ScopeWaitsForTheJobsItSpawned) {
  auto pool = ThreadPool::start(3, "search-");
  ASSERT_TRUE(pool);
  const std::vector<int> inputs{1, 2, 3, 4, 5, 6, 7};
  auto [tx, rx] = unbounded_channel<std::pair<std::size_t, int>>();
  std::vector<int> squares(inputs.size());
  (*pool)->scope([&](ThreadPool::Scope& scope) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      scope.spawn([&inputs, i, tx = tx]() mutable {
        std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(tx.send({i, inputs[i] * inputs[i]}));
      });
    }
  });
  { auto unused = std::move(tx); }
  while (auto r = rx.recv()) squares[r->first] = r->second;
  EXPECT_EQ(squares, (std::vector<int>{1, 4, 9, 16, 25, 36, 49}));
}

// The job that drops the last reference to the pool's owner destroys the
// pool on the pool's own thread: that thread must not wait for itself.
TEST(ThreadPool, AJobMayDestroyItsOwnPool) {
  auto started = ThreadPool::start(2, "owner-");
  ASSERT_TRUE(started);
  auto owner = std::make_shared<std::unique_ptr<ThreadPool>>(std::move(*started));
  auto [tx, rx] = oneshot<bool>();
  ThreadPool& pool = **owner;
  pool.execute([owner = std::move(owner), tx = std::move(tx)]() mutable {
    owner.reset();  // the last reference: the pool goes here
    EXPECT_TRUE(std::move(tx).send(true));
  });
  EXPECT_EQ(std::move(rx).wait(), true);
}

}  // namespace
}  // namespace orvel::base
