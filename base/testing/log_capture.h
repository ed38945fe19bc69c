// Log lines captured while a test runs, instead of written to standard
// error. One capture at a time: the logger is process-wide.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::base::testing {

class CapturedLog {
 public:
  // Captures lines at `level` and above (a log filter text); a fixed time
  // makes the lines' time stamps exact.
  explicit CapturedLog(std::string_view level = "trace",
                       std::optional<std::chrono::system_clock::time_point> fixed_time = std::nullopt);
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<std::string> lines() const;
  // The number of lines whose text contains `needle`.
  std::size_t count(std::string_view needle) const;
  // The lines whose message is exactly `message`.
  std::vector<std::string> with_message(std::string_view message) const;
  void clear();

 private:
  // Shared with the installed sink: a thread of the engine may still be
  // inside a log call it began before the capture ended, and must find
  // the lines alive.
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

// Log lines go nowhere while it lives.
class SilencedLog {
 public:
  SilencedLog();
  ~SilencedLog();
  SilencedLog(const SilencedLog&) = delete;
  SilencedLog& operator=(const SilencedLog&) = delete;
};

}  // namespace orvel::base::testing
