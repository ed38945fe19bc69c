/*
 * Writes event lines to standard error. emit_ipc_event serialises the event with event_line and
 * passes the text to write_stderr_line. That function adds the newline and writes the line with
 * one write_all call under a process-wide timed mutex.
 */
#include "base/ipc_event.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/os.h"

namespace orvel::base {

namespace {

std::timed_mutex& stderr_mutex() {
  static std::timed_mutex m;
  return m;
}

}  // namespace

void write_stderr_line(std::string_view text, bool wait_for_lock) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line += '\n';
  if (wait_for_lock) {
    std::lock_guard lock(stderr_mutex());
    // A failed write means the front end is gone; nothing else to tell.
    (void)write_all(STDERR_FILENO, line);
    return;
  }
  // Waits at most 500 ms, writes either way, and unlocks only if the lock was taken.
  const bool locked = stderr_mutex().try_lock_for(std::chrono::milliseconds(500));
  (void)write_all(STDERR_FILENO, line);
  if (locked) stderr_mutex().unlock();
}

void emit_ipc_event(std::string_view event, const JsonValue& payload) {
  auto line = event_line(event, payload);
  if (!line) {
    log_error("orvel_core::ipc", "IPC 事件序列化失败",
              {{"event", event}, {"error", line.error()}});
    return;
  }
  write_stderr_line(*line);
}

}  // namespace orvel::base
