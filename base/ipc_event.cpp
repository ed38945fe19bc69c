#include "base/ipc_event.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "base/log.h"

namespace orvel::base {

namespace {

std::timed_mutex& stderr_mutex() {
  static std::timed_mutex m;
  return m;
}

void write_all(int fd, std::string_view s) {
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the front end is gone; nothing else to tell
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void write_stderr_line(std::string_view text, bool wait_for_lock) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line += '\n';
  if (wait_for_lock) {
    std::lock_guard lock(stderr_mutex());
    write_all(STDERR_FILENO, line);
    return;
  }
  const bool locked = stderr_mutex().try_lock_for(std::chrono::milliseconds(500));
  write_all(STDERR_FILENO, line);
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
