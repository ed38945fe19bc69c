#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "search/src/directory/file_watcher.h"
#include "search/src/directory/mmap_directory.h"
#include "search/src/directory/watch_event_router.h"
#include "search/tests/test_util.h"

namespace sorvik {
namespace {

using namespace std::chrono_literals;
using testing::bytes_of;

// Waits until the counter reaches want or the deadline passes.
bool wait_for_count(const std::atomic<int>& count, int want, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (count.load() >= want) return true;
    std::this_thread::sleep_for(20ms);
  }
  return count.load() >= want;
}

TEST(WatchEventRouter, broadcast_runs_live_callbacks_and_prunes_dead_ones) {
  WatchEventRouter router;
  EXPECT_TRUE(router.broadcast().wait().has_value());  // nothing registered

  std::atomic<int> a = 0, b = 0;
  auto ra = router.subscribe([&] { ++a; });
  auto rb = router.subscribe([&] { ++b; });
  EXPECT_TRUE(router.broadcast().wait().has_value());
  EXPECT_EQ(a.load(), 1);
  EXPECT_EQ(b.load(), 1);
  rb.reset();
  EXPECT_TRUE(router.broadcast().wait().has_value());
  EXPECT_EQ(a.load(), 2);
  EXPECT_EQ(b.load(), 1);
  EXPECT_EQ(router.entry_count(), 1u);
}

TEST(MetaFileChecksum, ignores_line_end_style) {
  testing::TempDir tmp;
  auto write = [&](std::string_view text) {
    std::ofstream(tmp.path() / "meta.json", std::ios::binary) << text;
    return meta_file_checksum((tmp.path() / "meta.json").string());
  };
  auto lf = write("{\n  \"a\": 1\n}\n");
  auto crlf = write("{\r\n  \"a\": 1\r\n}\r\n");
  auto other = write("{\n  \"a\": 2\n}\n");
  ASSERT_TRUE(lf && crlf && other);
  EXPECT_EQ(*lf, *crlf);
  EXPECT_NE(*lf, *other);
  EXPECT_FALSE(write("\xFF\n").has_value());
  EXPECT_FALSE(meta_file_checksum((tmp.path() / "missing").string()).has_value());
}

TEST(MetaFileWatcher, fires_once_per_real_change) {
  testing::TempDir tmp;
  auto dir = *MmapDirectory::open(tmp.path().string());
  ASSERT_TRUE(dir.atomic_write("meta.json", bytes_of("{\n  \"opstamp\": 0\n}\n")));
  std::atomic<int> calls = 0;
  auto registration = dir.watch([&] { ++calls; });
  ASSERT_TRUE(registration);

  // The first read after the start counts as a change.
  ASSERT_TRUE(wait_for_count(calls, 1, 3000ms));
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(calls.load(), 1);

  // Identical content, and the same lines with CRLF ends: nothing runs.
  ASSERT_TRUE(dir.atomic_write("meta.json", bytes_of("{\n  \"opstamp\": 0\n}\n")));
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(dir.atomic_write("meta.json", bytes_of("{\r\n  \"opstamp\": 0\r\n}\r\n")));
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(calls.load(), 1);

  ASSERT_TRUE(dir.atomic_write("meta.json", bytes_of("{\n  \"opstamp\": 1\n}\n")));
  ASSERT_TRUE(wait_for_count(calls, 2, 3000ms));
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(calls.load(), 2);

  // A dropped registration is not called any more.
  registration->reset();
  ASSERT_TRUE(dir.atomic_write("meta.json", bytes_of("{\n  \"opstamp\": 2\n}\n")));
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace sorvik
