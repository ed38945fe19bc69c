/*
 * Implements the test helpers: scratch directories with whole-file reads and writes, scoped
 * environment changes, and log capture or silencing. CapturedLog and SilencedLog each install a
 * test logger through install_logging_for_testing and remove it through reset_logging_for_testing,
 * so their lifetimes must not overlap. A scratch directory that cannot be removed is reported
 * through a process-wide handler that tests may replace.
 */
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "base/log.h"
#include "base/testing/env.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"

namespace orvel::base::testing {

TempDir::TempDir(std::string_view prefix) {
  std::string templ = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp rewrites the trailing XXXXXX in place, so `templ` must be a writable buffer ending in
  // exactly those six characters.
  if (::mkdtemp(templ.data()) == nullptr) std::abort();  // no scratch space: nothing to test with
  path_ = templ;
}

namespace {

void print_leftover(const std::filesystem::path& path, const std::string& why) {
  std::fprintf(stderr, "scratch directory left behind: %s: %s\n", path.c_str(), why.c_str());
}

// Atomic, so a handler set on one thread is seen by a destructor running on another.
std::atomic<LeftoverHandler> leftover_handler{print_leftover};

}  // namespace

void set_leftover_handler(LeftoverHandler handler) {
  // Null restores the default, so the destructor never calls through a null pointer.
  leftover_handler.store(handler != nullptr ? handler : print_leftover);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failure instead of throwing out of a destructor.
  std::filesystem::remove_all(path_, ec);
  if (ec) leftover_handler.load()(path_, ec.message());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

ScopedEnv::~ScopedEnv() {
  // Setting X twice saves its first value first, so replaying backwards ends with the value X had
  // before the test: X unset, then set to a, then b, restores a, then unsets X.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnv::set(const std::string& name, const char* value) {
  const char* old = std::getenv(name.c_str());
  // The old value is copied into a string before setenv, which may invalidate the pointer getenv
  // returned.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value) {
    ::setenv(name.c_str(), value, 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

CapturedLog::CapturedLog(std::string_view level,
                         std::optional<std::chrono::system_clock::time_point> fixed_time) {
  LogCapture capture;
  // The sink holds its own reference to the lines, so they outlive this object for as long as the
  // logger keeps the sink.
  capture.sink = [lines = lines_](std::string_view line) {
    std::lock_guard lock(lines->mutex);
    lines->lines.emplace_back(line);
  };
  auto filter = LogFilter::parse(level);
  if (!filter) std::abort();  // a test's own mistake
  capture.filter = std::move(*filter);
  capture.fixed_time = fixed_time;
  install_logging_for_testing(std::move(capture));
}

CapturedLog::~CapturedLog() {
  reset_logging_for_testing();
  // The sink stays with the retired logger; only the lines go.
  std::lock_guard lock(lines_->mutex);
  lines_->lines = {};
}

std::vector<std::string> CapturedLog::lines() const {
  std::lock_guard lock(lines_->mutex);
  return lines_->lines;
}

std::size_t CapturedLog::count(std::string_view needle) const {
  std::size_t n = 0;
  // lines() copies under the lock, so the search runs on a snapshot without holding the mutex.
  for (const auto& l : lines()) n += l.find(needle) != std::string::npos;
  return n;
}

std::vector<std::string> CapturedLog::with_message(std::string_view message) const {
  // The closing quote is part of the key, so "ok" does not match a line whose message is "ok
  // then".
  const std::string key = "\"message\":\"" + std::string(message) + "\"";
  std::vector<std::string> out;
  for (const auto& l : lines()) {
    if (l.find(key) != std::string::npos) out.push_back(l);
  }
  return out;
}

void CapturedLog::clear() {
  std::lock_guard lock(lines_->mutex);
  lines_->lines.clear();
}

SilencedLog::SilencedLog() {
  LogCapture quiet;
  quiet.sink = [](std::string_view) {};
  install_logging_for_testing(std::move(quiet));
}

SilencedLog::~SilencedLog() { reset_logging_for_testing(); }

}  // namespace orvel::base::testing
