// Commands from the front end on standard input: one JSON object per line
// with a string member "cmd"; only "exit" acts, and the end of input acts
// like it.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "core/src/ipc/shutdown_notice.h"

namespace orvel::core {

struct StdinCommand {
  std::string cmd;

  // Exactly one JSON object (white space around it only) whose member "cmd"
  // is present once and is a string; other members may hold anything.
  // The error is the JSON reader's message.
  static std::expected<StdinCommand, std::string> from_json(std::string_view line);
};

// True when the command asks the service to stop ("exit", byte for byte);
// any other command is logged as unknown.
bool handle_stdin_command(const StdinCommand& command);

// Splits a descriptor's bytes into lines: a line ends at "\n", which is
// removed together with one "\r" before it; a last line without "\n" is
// still delivered. Blocking; each call polls the descriptor together with
// cancel_fd and reports kCancelled once cancel_fd is readable. A failed
// read is reported once; when the reads go on failing (standard input is a
// directory) they are retried after a pause, and the third failure in a row
// is the end of input.
class LineReader {
 public:
  enum class Kind { kLine, kEnd, kError, kCancelled };
  struct Item {
    Kind kind;
    std::string text;  // the line, or the error's text
  };
  // A line longer than this is reported as an error and skipped. The front
  // end's commands are a few dozen bytes; this only bounds the memory a
  // runaway writer can take, far above any command with extra members.
  static constexpr std::size_t kMaxLineBytes = 16 << 20;
  static constexpr int kMaxReadFailures = 3;

  LineReader(int fd, int cancel_fd) : fd_(fd), cancel_fd_(cancel_fd) {}
  Item next();

 private:
  int fd_;
  int cancel_fd_;
  std::string pending_;
  bool discarding_ = false;  // inside an overlong line
  bool eof_ = false;
  int read_failures_ = 0;  // in a row
};

// Run first thing in the process, before anything opens a descriptor. A
// standard stream the parent left closed (`<&-`) would be taken by the next
// descriptor opened (an eventfd of the runtime), and the watcher would read
// that for ever. Each closed one of 0, 1 and 2 is held by /dev/null instead,
// so a closed standard input reads as the end of input at once.
void hold_closed_standard_streams();

// Reads commands from the descriptor on the blocking pool until "exit" or
// the end of input, then sends the notice. Logs as it goes.
asio::awaitable<void> watch_lines(int fd, ShutdownSender notice);
// watch_lines on standard input.
asio::awaitable<void> watch_stdin(ShutdownSender notice);

}  // namespace orvel::core
