/*
 * Watches meta.json on a background thread that polls a line checksum and broadcasts to
 * subscribers when the checksum differs from the last one seen. Watcher and thread share one
 * heap-held Shared: path, router, state, poll counter and the mutex and condition variable used to
 * wake the thread. The first subscribe moves state from 0 to 1 and starts the thread. stop sets 2
 * and wakes it, and the destructor then joins it.
 */
#include "search/src/directory/file_watcher.h"

#include <fcntl.h>

#include <chrono>
#include <thread>

#include "base/log.h"
#include "base/os.h"
#include "base/panic.h"
#include "base/thread.h"
#include "base/text.h"
#include "search/common/debug_text.h"
#include "search/src/directory/footer.h"

namespace sorvik {

namespace {
constexpr std::string_view kWatcherTarget = "sorvik::directory::mmap_directory::file_watcher";
constexpr auto kPollInterval = std::chrono::milliseconds(500);

struct ReadFailure {
  IoError error;
  bool opening;  // only failures to open are worth a warning
};

// Splits on LF and feeds each line's bytes, without its line end, into one running CRC-32. For
// example, "a\r\nb" and "a\nb" give the same value.
std::expected<std::uint32_t, ReadFailure> checksum(const std::string& path) {
  auto file = orvel::base::open_file(path, O_RDONLY);
  if (!file) return std::unexpected(ReadFailure{IoError::from_errno(file.error()), true});
  auto read = orvel::base::read_all(file->get());
  if (!read) return std::unexpected(ReadFailure{IoError::from_errno(read.error()), false});
  const std::string& content = *read;
  std::uint32_t crc = 0;
  std::string_view rest = content;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // A CR is stripped only before an LF, so a last line without LF keeps its trailing CR.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!orvel::base::is_valid_utf8(line)) {
      return std::unexpected(
          ReadFailure{IoError(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"), false});
    }
    crc = crc32_update(crc, {reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
  }
  return crc;
}
}  // namespace

// The open-or-read distinction matters only to the poll loop's warning, so it is dropped here.
std::expected<std::uint32_t, IoError> meta_file_checksum(const std::string& path) {
  auto r = checksum(path);
  if (!r) return std::unexpected(r.error().error);
  return *r;
}

MetaFileWatcher::MetaFileWatcher(std::string path) : shared_(std::make_shared<Shared>()) {
  shared_->path = std::move(path);
}

MetaFileWatcher::~MetaFileWatcher() {
  stop();
  // Not joinable means no subscription ever started the thread.
  if (!thread_.joinable()) return;
  // The thread holds only the shared part, never the directory, so it is
  // never the one ending it; the check keeps that a hang-free assumption.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

// Notifying under the mutex means the thread either sees state 2 in its wait predicate or is
// already waiting and gets the notification.
void MetaFileWatcher::stop() {
  shared_->state.store(2);
  std::lock_guard lock(shared_->mu);
  shared_->wake.notify_all();
}

std::uint64_t MetaFileWatcher::poll_count() const { return shared_->polls.load(); }

WatchRegistration MetaFileWatcher::subscribe(WatchCallback callback) {
  WatchRegistration registration = shared_->router.subscribe(std::move(callback));
  std::uint32_t expected = 0;
  // Only the caller that finds state 0 starts the thread. Once stop has set 2, later subscriptions
  // register but start nothing.
  if (!shared_->state.compare_exchange_strong(expected, 1)) return registration;
  try {
    thread_ = orvel::base::start_thread("thread-sorvik-meta-file-watcher", [shared = shared_] { run(shared); });
  } catch (const std::system_error&) {
    orvel::base::panic("Failed to spawn meta file watcher thread");
  }
  return registration;
}

void MetaFileWatcher::run(std::shared_ptr<Shared> shared) {
  std::optional<std::uint32_t> last;
  while (shared->state.load() == 1) {
    auto crc = checksum(shared->path);
    // A failed read keeps `last`, so content that briefly cannot be read and comes back unchanged
    // broadcasts nothing.
    if (!crc) {
      if (crc.error().opening) {
        orvel::base::log_warn(kWatcherTarget, "Failed to open meta file " + debug_quote(shared->path) + ": " +
                                           crc.error().error.debug());
      }
    } else if (!last || *last != *crc) {
      orvel::base::log_info(kWatcherTarget, "Meta file " + debug_quote(shared->path) + " was modified");
      last = *crc;
      (void)shared->router.broadcast().wait();
    }
    // Counted after the broadcast has been waited for, and also for failed reads.
    shared->polls.fetch_add(1);
    // The steady clock never goes back; a stop request ends the wait early.
    std::unique_lock lock(shared->mu);
    // The predicate covers spurious wakeups and a stop requested before the wait began.
    shared->wake.wait_for(lock, kPollInterval, [&] { return shared->state.load() != 1; });
  }
}

}  // namespace sorvik
