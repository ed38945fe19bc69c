/*
 * Writes queued lines to one descriptor from a detached thread while pushers only ever touch
 * memory. The constructor shares one `State` between the owner and the writer thread through a
 * `shared_ptr`. `push` appends under a timed lock, or counts a drop when the lock or the byte
 * budget is unavailable. The writer takes the whole deque at once, writes it unlocked in chunks of
 * about 64 KiB, adds the drop report, then advances `done` and signals `written`. `flush` and the
 * destructor both wait on `written`, comparing `done` with `pushed`.
 */
#include "base/line_queue.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/os.h"
#include "base/thread.h"

namespace orvel::base {

// Lives as long as the longest holder: the writer thread keeps its own `shared_ptr`, so it can
// still reach the state after the `LineQueue` is gone.
struct LineQueue::State {
  int fd = -1;
  std::size_t capacity = 0;
  std::function<std::string(std::uint64_t)> dropped_line;

  // A timed mutex: a crash report logged by a thread that faulted while
  // holding it gives up instead of waiting on itself for ever.
  std::timed_mutex mutex;
  std::condition_variable_any work_ready;
  std::condition_variable_any written;
  std::deque<std::string> lines;
  std::size_t queued_bytes = 0;
  std::uint64_t pushed = 0;   // lines accepted so far
  // Never exceeds `pushed`; both only change under `mutex`, and waiters compare the two.
  std::uint64_t done = 0;     // of those, lines written (or failed)
  // Atomic because `push` bumps it even when it failed to take `mutex`.
  std::atomic<std::uint64_t> dropped_unreported{0};
  std::atomic<std::uint64_t> dropped_total{0};
  bool stopping = false;
};

namespace {

// Longest a pusher waits for the mutex before dropping its line.
constexpr std::chrono::milliseconds kPushWait{100};

void writer_loop(const std::shared_ptr<LineQueue::State>& s) {
  std::unique_lock lock(s->mutex);
  for (;;) {
    s->work_ready.wait(lock, [&] {
      return !s->lines.empty() || s->dropped_unreported.load() > 0 || s->stopping;
    });
    // The wait only ends with nothing queued and nothing to report when `stopping` is set, so this
    // is the exit after everything is written.
    if (s->lines.empty() && s->dropped_unreported.load() == 0) return;  // stopping, all written
    std::deque<std::string> batch;
    // Taking every line at once lets the lock go during the slow writes, and resetting
    // `queued_bytes` lets pushers fill the full capacity again meanwhile.
    batch.swap(s->lines);
    s->queued_bytes = 0;
    const std::uint64_t dropped = s->dropped_unreported.exchange(0);
    lock.unlock();
    std::string out;
    for (auto& line : batch) {
      out += line;
      // 64 << 10 is 65536 bytes; the buffer is written each time it reaches that, so its size
      // stays near one chunk plus one line.
      if (out.size() >= (64 << 10)) {
        (void)write_all(s->fd, out);
        out.clear();
      }
    }
    // The drop report follows the batch it was counted with.
    if (dropped > 0) out += s->dropped_line(dropped);
    // A failed write means the reader is gone: the lines are lost, and
    // nobody is left to tell.
    (void)write_all(s->fd, out);
    lock.lock();
    // Counted even when the writes failed, so `flush` and the destructor never wait on lines that
    // can no longer be written.
    s->done += batch.size();
    s->written.notify_all();
  }
}

}  // namespace

LineQueue::LineQueue(int fd, std::size_t capacity_bytes,
                     std::function<std::string(std::uint64_t)> dropped_line)
    : state_(std::make_shared<State>()) {
  state_->fd = fd;
  state_->capacity = capacity_bytes;
  state_->dropped_line = std::move(dropped_line);
  start_thread("orvel-log-writer", [s = state_] { writer_loop(s); }).detach();
}

LineQueue::~LineQueue() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->work_ready.notify_all();
  }
  std::unique_lock lock(state_->mutex);
  // Returns once every accepted line is counted; the writer then finds the queue empty with
  // `stopping` set and returns.
  state_->written.wait(lock, [&] { return state_->done == state_->pushed; });
}

void LineQueue::push(std::string line) {
  std::unique_lock lock(state_->mutex, std::defer_lock);
  // A line is dropped when the lock is not won within 100 ms or when it would overflow the budget:
  // with a capacity of 2097152 and 2097000 bytes queued, a 200-byte line gives 2097200 and is
  // dropped.
  if (!lock.try_lock_for(kPushWait) || state_->queued_bytes + line.size() > state_->capacity) {
    state_->dropped_unreported.fetch_add(1);
    state_->dropped_total.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  state_->queued_bytes += line.size();
  state_->lines.push_back(std::move(line));
  ++state_->pushed;
  state_->work_ready.notify_one();
}

bool LineQueue::flush(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::unique_lock lock(state_->mutex, std::defer_lock);
  if (!lock.try_lock_until(deadline)) return false;
  // Snapshot: lines pushed after this call do not lengthen the wait.
  const std::uint64_t target = state_->pushed;
  // At the deadline this returns the predicate's value, so a batch finishing just in time still
  // yields true.
  return state_->written.wait_until(lock, deadline, [&] { return state_->done >= target; });
}

std::uint64_t LineQueue::dropped_total() const {
  return state_->dropped_total.load(std::memory_order_relaxed);
}

}  // namespace orvel::base
