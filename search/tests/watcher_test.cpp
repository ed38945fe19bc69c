#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "base/log.h"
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

// Waits until the watcher has finished two more polls than now: the one
// under way may have read the file before the caller's last write, the
// next began after it. Then whatever that write would set off has run.
bool wait_for_a_whole_poll(const MetaFileWatcher& watcher) {
  const std::uint64_t want = watcher.poll_count() + 2;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (watcher.poll_count() < want) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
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
  MetaFileWatcher watcher((tmp.path() / "meta.json").string());
  std::atomic<int> calls = 0;
  auto registration = watcher.subscribe([&] { ++calls; });

  // The first read after the start counts as a change.
  ASSERT_TRUE(wait_for_count(calls, 1, 3000ms));
  ASSERT_TRUE(wait_for_a_whole_poll(watcher));
  EXPECT_EQ(calls.load(), 1);

  // Identical content, and the same lines with CRLF ends: nothing runs.
  ASSERT_TRUE(dir.atomic_write("meta.json", bytes_of("{\n  \"opstamp\": 0\n}\n")));
  ASSERT_TRUE(wait_for_a_whole_poll(watcher));
  EXPECT_EQ(calls.load(), 1);
  ASSERT_TRUE(dir.atomic_write("meta.json", bytes_of("{\r\n  \"opstamp\": 0\r\n}\r\n")));
  ASSERT_TRUE(wait_for_a_whole_poll(watcher));
  EXPECT_EQ(calls.load(), 1);

  ASSERT_TRUE(dir.atomic_write("meta.json", bytes_of("{\n  \"opstamp\": 1\n}\n")));
  ASSERT_TRUE(wait_for_a_whole_poll(watcher));
  EXPECT_EQ(calls.load(), 2);
  ASSERT_TRUE(wait_for_a_whole_poll(watcher));
  EXPECT_EQ(calls.load(), 2);

  // A dropped registration is not called any more.
  registration.reset();
  ASSERT_TRUE(dir.atomic_write("meta.json", bytes_of("{\n  \"opstamp\": 2\n}\n")));
  ASSERT_TRUE(wait_for_a_whole_poll(watcher));
  EXPECT_EQ(calls.load(), 2);
}

// The directory's own watch is such a watcher of its meta.json.
TEST(MetaFileWatcher, a_directory_watches_its_meta_file) {
  testing::TempDir tmp;
  auto dir = *MmapDirectory::open(tmp.path().string());
  ASSERT_TRUE(dir.atomic_write("meta.json", bytes_of("{\n  \"opstamp\": 0\n}\n")));
  std::atomic<int> calls = 0;
  auto registration = dir.watch([&] { ++calls; });
  ASSERT_TRUE(registration);
  ASSERT_TRUE(wait_for_count(calls, 1, 3000ms));
  ASSERT_TRUE(dir.atomic_write("meta.json", bytes_of("{\n  \"opstamp\": 1\n}\n")));
  ASSERT_TRUE(wait_for_count(calls, 2, 3000ms));
}

// Once a directory's drop returns, nothing its watcher started runs any
// more: the drop waits for a broadcast under way, whose callbacks may read
// the folder that the caller is about to empty.
TEST(MetaFileWatcher, dropping_a_directory_waits_for_the_callbacks_its_watcher_started) {
  testing::TempDir tmp;
  std::optional<MmapDirectory> dir = *MmapDirectory::open(tmp.path().string());
  ASSERT_TRUE(dir->atomic_write("meta.json", bytes_of("{}\n")));
  std::promise<void> entered;
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  auto registration = dir->watch([&] {
    entered.set_value();  // the first poll counts as a change: called once
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return go; });
  });
  ASSERT_TRUE(registration);
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);
  std::atomic<bool> released{false};
  auto dropped = std::async(std::launch::async, [&] {
    dir.reset();
    return released.load();
  });
  // A drop that waits cannot end before the release below; one that leaves
  // the watcher's thread behind ends well within this.
  EXPECT_EQ(dropped.wait_for(500ms), std::future_status::timeout);
  released = true;
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  EXPECT_TRUE(dropped.get()) << "the directory was dropped while its watcher's callback still ran";
}

TEST(MetaFileWatcher, warns_while_the_file_is_missing_and_ignores_its_return) {
  testing::TempDir tmp;
  std::mutex mu;
  std::vector<std::string> lines;
  orvel::base::LogCapture capture;
  capture.sink = [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  };
  capture.filter = *orvel::base::LogFilter::parse("sorvik=info");
  orvel::base::install_logging_for_testing(capture);
  {
    auto dir = *MmapDirectory::open(tmp.path().string());
    ASSERT_TRUE(dir.atomic_write("meta.json", bytes_of("{}\n")));
    MetaFileWatcher watcher((tmp.path() / "meta.json").string());
    std::atomic<int> calls = 0;
    auto registration = watcher.subscribe([&] { ++calls; });
    ASSERT_TRUE(wait_for_count(calls, 1, 3000ms));
    ASSERT_TRUE(dir.delete_file("meta.json"));
    ASSERT_TRUE(wait_for_a_whole_poll(watcher));
    ASSERT_TRUE(dir.atomic_write("meta.json", bytes_of("{}\n")));
    ASSERT_TRUE(wait_for_a_whole_poll(watcher));
    EXPECT_EQ(calls.load(), 1);
  }
  orvel::base::reset_logging_for_testing();
  std::lock_guard lock(mu);
  int warnings = 0, modified = 0;
  for (const auto& l : lines) {
    if (l.find("Failed to open meta file") != std::string::npos) {
      ++warnings;
      EXPECT_NE(l.find("sorvik::directory::mmap_directory::file_watcher"), std::string::npos);
      EXPECT_NE(l.find("kind: NotFound"), std::string::npos) << l;
    }
    if (l.find("was modified") != std::string::npos) ++modified;
  }
  EXPECT_GE(warnings, 1);
  EXPECT_EQ(modified, 1);
}

}  // namespace
}  // namespace sorvik
