/*
 * Tests the stdin command channel from raw bytes to the shutdown notice. LineReader turns a
 * descriptor's bytes into lines, errors, end of input or cancellation. StdinCommand::from_json
 * turns one line into a command or a positioned error, and handle_stdin_command decides whether
 * that command stops the service. watch_lines drives all of these until it sends the shutdown
 * notice. Pipe and StderrCapture give the tests descriptors they control, watch_fd runs the
 * watcher inside a Runtime, and CapturedLog counts show which path each input took.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/testing/log_capture.h"
#include "core/src/ipc/events.h"
#include "core/src/ipc/stdin_watcher.h"
#include "core/src/runtime/runtime.h"

namespace orvel::core {
namespace {

using base::testing::CapturedLog;

// Matching keeps case and leading spaces exactly, ignores extra members of any shape, and accepts
// a repeated key as long as it is not cmd.
TEST(StdinCommand, accepts_an_object_with_one_string_cmd) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"cmd":"exit"})", "exit"},
      {R"(  {"cmd" : "exit", "extra": [1, {"a": null}]}  )", "exit"},
      {R"({"x":1,"x":2,"cmd":"status"})", "status"},
      {R"({"cmd":"Exit"})", "Exit"},
      {R"({"cmd":" exit"})", " exit"},
  };
  for (const auto& [line, cmd] : cases) {
    auto c = StdinCommand::from_json(line);
    ASSERT_TRUE(c.has_value()) << line << ": " << c.error();
    EXPECT_EQ(c->cmd, cmd);
  }
}

// Refusals carry the reader's one-based position. In `{"cmd":null}` the value starts after the
// seven characters `{"cmd":`, so the column is 8. The duplicate cmd is reported at column 21,
// where the second value begins.
TEST(StdinCommand, refuses_everything_else_with_the_readers_message) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"(["exit"])", "invalid type: a sequence, expected struct StdinCommand at line 1 column 1"},
      {R"("exit")", "invalid type: string \"exit\", expected struct StdinCommand at line 1 column 1"},
      {R"({"cmd":null})", "invalid type: null, expected a string at line 1 column 8"},
      {R"({"cmd":1})", "invalid type: integer `1`, expected a string at line 1 column 8"},
      {R"({})", "missing field `cmd` at line 1 column 1"},
      {R"({"cmd":"exit","cmd":"exit"})", "duplicate field `cmd` at line 1 column 21"},
  };
  for (const auto& [line, error] : cases) {
    auto c = StdinCommand::from_json(line);
    ASSERT_FALSE(c.has_value()) << line;
    EXPECT_EQ(c.error(), error) << line;
  }
  // Malformed text is refused with the JSON reader's own positioned message.
  for (std::string_view line : {R"({"cmd":"exit"}{"cmd":"exit"})", "exit", R"({"cmd":"exit")"}) {
    // The three inputs are trailing text after an object, a bare word and an unclosed object; only
    // the position suffix is checked, not the wording.
    auto c = StdinCommand::from_json(line);
    ASSERT_FALSE(c.has_value()) << line;
    EXPECT_NE(c.error().find(" at line 1 column "), std::string::npos) << c.error();
  }
}

// Only the exact string "exit" returns true; any other command is logged together with its text
// and then ignored.
TEST(StdinCommand, only_exit_stops) {
  CapturedLog log;
  EXPECT_TRUE(handle_stdin_command({"exit"}));
  EXPECT_FALSE(handle_stdin_command({"status"}));
  EXPECT_EQ(log.count("\"message\":\"通过 stdin 收到 exit 指令\""), 1u);
  EXPECT_EQ(log.count("\"message\":\"收到未知指令，已忽略\",\"command\":\"status\""), 1u);
}

// A pipe whose write end the test controls.
class Pipe {
 public:
  // O_CLOEXEC keeps both ends out of any child process the test run starts.
  Pipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  // Calling close_write here is harmless when the test already closed the write end, because that
  // end is then marked -1.
  ~Pipe() {
    close_write();
    ::close(fds_[0]);
  }
  int read_fd() const { return fds_[0]; }
  void write(std::string_view s) { ASSERT_EQ(::write(fds_[1], s.data(), s.size()), ssize_t(s.size())); }
  void close_write() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    // Resetting to -1 makes a second close a no-op, so a descriptor number the system has since
    // reused is never closed.
    fds_[1] = -1;
  }

 private:
  // pipe2 fills these as read end then write end; -1 marks a closed or never-opened end.
  int fds_[2] = {-1, -1};
};

// Captures what is written to standard error while it lives.
class StderrCapture {
 public:
  // Standard error is pointed at the pipe's write end, and the original is kept in saved_ so
  // finish can restore it.
  StderrCapture() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds_[1], STDERR_FILENO);
  }
  // Restoring standard error and closing both copies of the write end comes before reading; while
  // any copy stayed open, read would never see end of file and the loop would block.
  std::string finish() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fds_[1]);
    std::string out;
    char buf[4096];
    // The loop stops when read returns 0 at end of file, or -1 on error.
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
    ::close(fds_[0]);
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

// The line feed and quotes in the reason must come out escaped, so each event stays on one line
// that a reader can split on.
TEST(EventLines, ready_and_fatal_error_are_single_exact_lines) {
  StderrCapture capture;
  emit_ready("::1", 40000, true, false);
  emit_fatal_error("配置文件初始化失败: line\nwith \"quote\"");
  EXPECT_EQ(capture.finish(),
            "{\"event\":\"ready\",\"host\":\"::1\",\"port\":40000,"
            "\"search\":{\"available\":true,\"writable\":false}}\n"
            "{\"event\":\"fatal_error\",\"reason\":\"配置文件初始化失败: line\\nwith "
            "\\\"quote\\\"\"}\n");
}

// Trace: "one\r\n" gives "one", and the invalid bytes give one error before reading goes on.
// "three\r\r\n" loses only the CR next to the LF, and "last" counts as a line without a line feed.
// After that, end is reported on every call.
TEST(LineReader, splits_lines_and_reports_bad_ones) {
  Pipe in;
  in.write("one\r\ntwo\n\xff\xfe\nthree\r\r\nlast");
  in.close_write();
  // -1 is passed wherever no cancel descriptor is used.
  LineReader reader(in.read_fd(), -1);
  using K = LineReader::Kind;
  const std::pair<K, std::string> expected[] = {
      {K::kLine, "one"},
      {K::kLine, "two"},
      {K::kError, "stream did not contain valid UTF-8"},
      {K::kLine, "three\r"},
      {K::kLine, "last"},
      {K::kEnd, ""},
      {K::kEnd, ""},
  };
  for (const auto& [kind, text] : expected) {
    const auto item = reader.next();
    EXPECT_EQ(item.kind, kind) << text;
    EXPECT_EQ(item.text, text);
  }
}

TEST(LineReader, skips_an_overlong_line_and_goes_on) {
  Pipe in;
  LineReader reader(in.read_fd(), -1);
  // The writer has its own thread because these writes may exceed what the pipe buffers before the
  // reader drains it.
  std::thread writer([&] {
    in.write(std::string(LineReader::kMaxLineBytes + 10, 'x'));
    in.write("\nafter\n");
    in.close_write();
  });
  // The whole overlong line produces one error; reading then resumes after its line feed.
  EXPECT_EQ(reader.next().kind, LineReader::Kind::kError);
  const auto next = reader.next();
  EXPECT_EQ(next.kind, LineReader::Kind::kLine);
  EXPECT_EQ(next.text, "after");
  writer.join();
}

TEST(LineReader, reads_that_keep_failing_end_the_input_after_one_report) {
  // A directory as standard input fails every read (EISDIR); the watcher
  // once spun on it, logging thousands of lines a second.
  const int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  LineReader reader(dir, -1);
  const auto first = reader.next();
  EXPECT_EQ(first.kind, LineReader::Kind::kError);
  // The error text carries the operating system's error number, and the next call ends the input
  // instead of repeating the error.
  EXPECT_NE(first.text.find("(os error 21)"), std::string::npos) << first.text;
  EXPECT_EQ(reader.next().kind, LineReader::Kind::kEnd);
  ::close(dir);
}

// next returns kCancelled while the input pipe is empty and its write end is still open, so only
// the cancel descriptor could have ended the wait.
TEST(LineReader, a_readable_cancel_descriptor_ends_a_blocked_read) {
  Pipe in, cancel;
  LineReader reader(in.read_fd(), cancel.read_fd());
  cancel.write("x");
  EXPECT_EQ(reader.next().kind, LineReader::Kind::kCancelled);
}

// Runs the watcher over `fd` until it ends; reports whether the notice was
// sent.
bool watch_fd(int fd) {
  Runtime runtime(2);
  auto [sender, receiver] = make_shutdown_notice();
  // fd and the sender are coroutine parameters rather than lambda captures, so they live in the
  // coroutine frame after the temporary lambda is gone.
  auto status = runtime.block_on([](int fd, ShutdownSender s) -> asio::awaitable<base::Status> {
    co_await watch_lines(fd, std::move(s));
    co_return base::Status{};
  }(fd, std::move(sender)));
  EXPECT_TRUE(status.has_value());
  // Every path that ends the watcher is expected to fire the sender, whether that is an exit
  // command, end of input or a failing read.
  return receiver.received();
}

// The watcher over `input` (then the end of input unless keep_open).
bool watch(std::string_view input, bool close_after = true) {
  Pipe in;
  in.write(input);
  // Leaving the write end open means only a command can stop the watcher, not end of input.
  if (close_after) in.close_write();
  return watch_fd(in.read_fd());
}

// In the fifth case, blank and whitespace-only lines, including one holding only U+3000, are
// skipped silently. Three non-exit commands each log as unknown, and end of input logs once. In
// the sixth case, all five lines fail to parse. In the last case, the invalid UTF-8 line logs one
// read error, then exit stops the watcher before "never read" is consumed.
TEST(WatchStdin, stop_cases_send_the_notice_once_and_log_as_specified) {
  struct Case {
    std::string_view input;
    std::size_t end_of_input_logs;
    std::size_t invalid_json_logs;
    std::size_t unknown_logs;
    std::size_t read_error_logs;
  };
  const Case cases[] = {
      {"", 1, 0, 0, 0},
      {"{\"cmd\":\"exit\"}\n", 0, 0, 0, 0},
      {"  {\"cmd\":\"exit\", \"v\": 1}  \r\n", 0, 0, 0, 0},
      {"{\"cmd\":\"exit\"}", 0, 0, 0, 0},  // no final line feed
      {"\n \t\n\u3000\n{\"cmd\":\"Exit\"}\n{\"cmd\":\" exit\"}\n{\"cmd\":\"status\"}\n", 1, 0, 3, 0},
      {"[\"exit\"]\n{\"cmd\":null}\n{}\n{\"cmd\":\"exit\"}{\"cmd\":\"exit\"}\nexit\n", 1, 5, 0, 0},
      {"\xff\n{\"cmd\":\"exit\"}\nnever read\n", 0, 0, 0, 1},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    EXPECT_TRUE(watch(c.input)) << c.input;
    EXPECT_EQ(log.count("stdin 退出任务完成"), c.end_of_input_logs) << c.input;
    EXPECT_EQ(log.count("stdin 收到无效 JSON，已忽略"), c.invalid_json_logs) << c.input;
    EXPECT_EQ(log.count("收到未知指令，已忽略"), c.unknown_logs) << c.input;
    EXPECT_EQ(log.count("stdin 读取错误，已忽略"), c.read_error_logs) << c.input;
    EXPECT_EQ(log.count("never read"), 0u);
  }
}

// The padding is 2 << 20 = 2,097,152 bytes; the line must still parse as exit with no read error
// logged.
TEST(WatchStdin, an_exit_line_of_megabytes_stops) {
  // Extra members are ignored whatever their size.
  const std::string line = "{\"cmd\":\"exit\",\"pad\":\"" + std::string(2 << 20, 'x') + "\"}\n";
  Pipe in;
  std::thread writer([&] { in.write(line); });  // more than the pipe holds
  CapturedLog log;
  EXPECT_TRUE(watch_fd(in.read_fd()));
  writer.join();
  EXPECT_EQ(log.count("通过 stdin 收到 exit 指令"), 1u);
  EXPECT_EQ(log.count("stdin 读取错误，已忽略"), 0u);
}

// A directory as input gives one read-error log and one end-of-input log, and the notice is still
// sent.
TEST(WatchStdin, a_directory_as_input_is_reported_once_then_ends) {
  const int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  CapturedLog log;
  EXPECT_TRUE(watch_fd(dir));
  ::close(dir);
  EXPECT_EQ(log.count("stdin 读取错误，已忽略"), 1u);
  EXPECT_EQ(log.count("stdin 退出任务完成"), 1u);
}

TEST(WatchStdin, invalid_json_log_carries_the_raw_trimmed_line) {
  CapturedLog log;
  // The raw field holds the line with its surrounding spaces trimmed, so "  exit  " is logged as
  // "exit".
  EXPECT_TRUE(watch("  exit  \n"));
  EXPECT_EQ(log.count("\"raw\":\"exit\""), 1u);
}

}  // namespace
}  // namespace orvel::core
