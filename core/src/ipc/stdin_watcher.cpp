/*
 * Turns standard input into the shutdown notice. watch_lines runs LineReader::next on the blocking
 * pool one call at a time. handle_item then logs read errors, skips blank or malformed lines, and
 * sends the notice at the end of input or when handle_stdin_command accepts a parsed command.
 * Between calls, LineReader keeps the unconsumed bytes, the overlong-line state and the run of
 * failed reads. hold_closed_standard_streams has to run before any other descriptor is opened.
 */
#include "core/src/ipc/stdin_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/json.h"
#include "base/log.h"
#include "base/os.h"
#include "base/text.h"
#include "core/src/runtime/run_blocking.h"

namespace orvel::core {
namespace {

constexpr std::string_view kWatcherTarget = "orvel_core";

std::string at_position(std::string message, const base::JsonValue& v) {
  return base::JsonError{std::move(message), v.pos()}.to_string();
}

}  // namespace

std::expected<StdinCommand, std::string> StdinCommand::from_json(std::string_view line) {
  base::JsonParseOptions options;
  options.reject_duplicate_keys = false;  // members other than cmd are not read at all
  auto value = base::parse_json(line, options);
  if (!value) return std::unexpected(value.error().to_string());
  if (!value->is_object()) {
    return std::unexpected(
        at_position("invalid type: " + value->describe() + ", expected struct StdinCommand", *value));
  }
  const base::JsonValue* cmd = nullptr;
  // Every member is visited, so a second "cmd" is caught even though the parser was told to accept
  // duplicate keys.
  for (const auto& [key, member] : value->as_object()) {
    if (key != "cmd") continue;
    if (cmd != nullptr) return std::unexpected(at_position("duplicate field `cmd`", member));
    cmd = &member;
  }
  if (cmd == nullptr) return std::unexpected(at_position("missing field `cmd`", *value));
  if (!cmd->is_string()) {
    return std::unexpected(
        at_position("invalid type: " + cmd->describe() + ", expected a string", *cmd));
  }
  return StdinCommand{cmd->as_string()};
}

bool handle_stdin_command(const StdinCommand& command) {
  if (command.cmd == "exit") {
    base::log_debug(kWatcherTarget, "通过 stdin 收到 exit 指令");
    return true;
  }
  base::log_warn(kWatcherTarget, "收到未知指令，已忽略", {{"command", command.cmd}});
  return false;
}

LineReader::Item LineReader::next() {
  for (;;) {
    // A complete line already buffered?
    if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      // A set discarding_ means the start of this line was already dropped, so its tail up to the
      // newline is reported as one error and the line as a whole is skipped.
      if (discarding_ || line.size() > kMaxLineBytes) {
        discarding_ = false;
        return {Kind::kError, "line longer than " + std::to_string(kMaxLineBytes) + " bytes"};
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!base::is_valid_utf8(line)) return {Kind::kError, "stream did not contain valid UTF-8"};
      return {Kind::kLine, std::move(line)};
    }
    // No newline yet and past the limit: the buffer is dropped and marked, so memory stays near
    // kMaxLineBytes plus one read however long the line runs.
    if (pending_.size() > kMaxLineBytes) {
      discarding_ = true;
      pending_.clear();
    }
    // At the end of input a buffered last line without a newline is still delivered, with the same
    // trimming and UTF-8 check as any other.
    if (eof_) {
      if (discarding_) {
        discarding_ = false;
        return {Kind::kError, "line longer than " + std::to_string(kMaxLineBytes) + " bytes"};
      }
      if (pending_.empty()) return {Kind::kEnd, {}};
      std::string line = std::move(pending_);
      pending_.clear();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!base::is_valid_utf8(line)) return {Kind::kError, "stream did not contain valid UTF-8"};
      return {Kind::kLine, std::move(line)};
    }

    pollfd fds[2] = {{fd_, POLLIN, 0}, {cancel_fd_, POLLIN, 0}};
    // Waits without a timeout; when there is no cancel descriptor only the input is polled.
    const int ready = ::poll(fds, cancel_fd_ >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return {Kind::kError, base::os_error_text(errno)};
    }
    // Cancellation is checked before reading, so a stop wins even when input is ready at the same
    // time.
    if (cancel_fd_ >= 0 && (fds[1].revents & POLLIN) != 0) return {Kind::kCancelled, {}};

    char buf[8192];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // A closed standard input reads as the end of input.
      if (errno == EBADF) {
        eof_ = true;
        continue;
      }
      // Standard input that fails on every read (a directory) must not spin
      // a core logging: report the first failure, pause before trying again,
      // and give up as at the end of input.
      const int err = errno;
      // The third failed read in a row ends reading as if at the end of input.
      if (++read_failures_ >= kMaxReadFailures) {
        eof_ = true;
        continue;
      }
      // Only the first failure of a run is reported; later ones retry silently.
      if (read_failures_ == 1) return {Kind::kError, base::os_error_text(err)};
      pollfd cancel{cancel_fd_, POLLIN, 0};
      // Pauses 100 ms times the failure count, e.g. 200 ms after the second, while still watching
      // the cancel descriptor; without one, poll gets no descriptors and just sleeps.
      if (::poll(&cancel, cancel_fd_ >= 0 ? 1 : 0, 100 * read_failures_) > 0) {
        return {Kind::kCancelled, {}};
      }
      continue;
    }
    // Any successful read, including the end of input, resets the failure run.
    read_failures_ = 0;
    if (n == 0) {
      eof_ = true;
      continue;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

namespace {

// Handles one item from the reader; true when the watcher must end (the
// notice has been sent, or shutdown cancelled the read).
bool handle_item(const LineReader::Item& item, ShutdownSender& notice) {
  if (item.kind == LineReader::Kind::kCancelled) return true;
  if (item.kind == LineReader::Kind::kError) {
    base::log_warn(kWatcherTarget, "stdin 读取错误，已忽略", {{"error", item.text}});
    return false;
  }
  if (item.kind == LineReader::Kind::kEnd) {
    notice.send();
    base::log_info(kWatcherTarget, "stdin 退出任务完成，可能是 Python 进程被杀掉或主动关闭了 stdin");
    return true;
  }
  const std::string_view trimmed = base::trim(item.text);
  if (trimmed.empty()) return false;
  auto command = StdinCommand::from_json(trimmed);
  if (!command) {
    base::log_warn(kWatcherTarget, "stdin 收到无效 JSON，已忽略",
                   {{"error", command.error()}, {"raw", trimmed}});
    return false;
  }
  // An unknown command was already logged and keeps the watcher running.
  if (!handle_stdin_command(*command)) return false;
  notice.send();
  return true;
}

}  // namespace

asio::awaitable<void> watch_lines(int fd, ShutdownSender notice) {
  // Shared so that the lambda handed to every run_blocking call reaches the one reader and its
  // buffered bytes.
  auto reader = std::make_shared<LineReader>(fd, current_runtime().blocking().shutdown_fd());
  const auto read_next = [reader] { return reader->next(); };
  bool done = false;
  while (!done) {
    // Only one read is outstanding at a time; the next starts after the previous item is handled.
    const LineReader::Item item = co_await run_blocking(read_next);
    done = handle_item(item, notice);
  }
}

void hold_closed_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // Open descriptors are skipped, and so is any fcntl failure other than EBADF.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower ones are open by now, so the lowest free number is `fd`.
    const int held = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    // If open returned another number, dup2 moves the held descriptor onto fd and the extra copy
    // is closed.
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

asio::awaitable<void> watch_stdin(ShutdownSender notice) {
  co_await watch_lines(STDIN_FILENO, std::move(notice));
}

}  // namespace orvel::core
