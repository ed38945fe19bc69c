// Polls meta.json twice a second and broadcasts when its content changed.
//
// The thread starts with the first subscription and ends with the owning
// directory, which waits for it: a dropped directory leaves no thread
// reading its folder. Content is compared by the CRC-32 of its lines without
// their line ends, so rewriting identical content (or only switching LF and
// CRLF) runs nothing. The first successful read after the start counts as a
// change.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "search/common/io_error.h"
#include "search/src/directory/watch_event_router.h"

namespace sorvik {

// The line checksum of a file; fails when it cannot be read or a line is
// not UTF-8.
std::expected<std::uint32_t, IoError> meta_file_checksum(const std::string& path);

class MetaFileWatcher {
 public:
  explicit MetaFileWatcher(std::string path);
  ~MetaFileWatcher();
  MetaFileWatcher(const MetaFileWatcher&) = delete;
  MetaFileWatcher& operator=(const MetaFileWatcher&) = delete;

  WatchRegistration subscribe(WatchCallback callback);
  // Asks the thread to end; a poll under way finishes first. The
  // destructor also waits for it.
  void stop();
  // Polls finished so far, each with the callbacks of its change. Two more
  // than at a write means a whole poll ran after it: how a test knows that
  // the write changed nothing.
  std::uint64_t poll_count() const;

 private:
  struct Shared {
    std::string path;
    WatchEventRouter router;
    std::atomic<std::uint32_t> state{0};  // 0 not started, 1 running, 2 stop requested
    std::atomic<std::uint64_t> polls{0};
    std::mutex mu;
    std::condition_variable wake;
  };
  static void run(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
  std::thread thread_;  // started by the subscription that set state to 1
};

}  // namespace sorvik
