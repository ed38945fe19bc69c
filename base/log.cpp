/*
 * Filters structured log events and formats each as one JSON line for a process-wide logger.
 * `LogFilter::parse` turns comma-separated directives into a default level plus per-target-prefix
 * levels, longest prefix first, and `level_for` takes the first prefix that matches.
 * `init_logging` builds the production logger, with the built-in filter or an environment
 * override, writing through a `LineQueue` on standard output. `install` publishes a logger through
 * an atomic pointer and keeps every logger alive for good. `log_event` checks the filter, formats
 * the line, then hands it to a test sink or queues it with a line feed.
 */
#include "base/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/json.h"
#include "base/line_queue.h"
#include "base/panic.h"
#include "base/text.h"

namespace orvel::base {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kTrace: return "TRACE";
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
    case Level::kOff: return "OFF";
  }
  // Reached only for a value outside the listed enumerators.
  return "OFF";
}

namespace {

std::optional<Level> parse_level(std::string_view s) {
  std::string lower(s);
  // ASCII-only lower-casing, so "WARN", "Warn" and "warn" are the same level.
  for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "trace") return Level::kTrace;
  if (lower == "debug") return Level::kDebug;
  if (lower == "info") return Level::kInfo;
  if (lower == "warn") return Level::kWarn;
  if (lower == "error") return Level::kError;
  if (lower == "off") return Level::kOff;
  return std::nullopt;
}

// Only letters, digits and `_ : - .` are allowed, e.g. "orvel_core::rpc"; an empty target is
// refused.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.';
  });
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter f;
  std::size_t start = 0;
  // `<=` also runs the segment after the last comma, so "info," yields "info" and then an empty
  // piece; `start` ends at size + 1.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view d = trim(text.substr(start, comma - start));
    start = comma + 1;
    // Empty pieces, as in "a,,b" or an empty text, are skipped.
    if (d.empty()) continue;
    const std::size_t eq = d.find('=');
    // A bare level sets the default; a later bare level replaces an earlier one.
    if (eq == std::string_view::npos) {
      auto level = parse_level(d);
      if (!level) return std::nullopt;
      f.default_level_ = *level;
    } else {
      std::string_view target = d.substr(0, eq);
      auto level = parse_level(d.substr(eq + 1));
      // One bad directive rejects the whole filter rather than skipping it.
      if (!level || !valid_target(target)) return std::nullopt;
      // A later directive for the same target replaces the earlier one.
      auto it = std::find_if(f.directives_.begin(), f.directives_.end(),
                             [&](const auto& p) { return p.first == target; });
      if (it != f.directives_.end()) {
        it->second = *level;
      } else {
        f.directives_.emplace_back(std::string(target), *level);
      }
    }
  }
  // Longest first makes `level_for`'s first hit the most specific: with
  // "orvel=warn,orvel_core=debug", target "orvel_core::x" checks "orvel_core" first and gets
  // DEBUG.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return f;
}

const LogFilter& LogFilter::built_in() {
  // Parsed once, on first use; the dereference assumes `kDefaultLogFilter` parses.
  static const LogFilter f = *parse(kDefaultLogFilter);
  return f;
}

Level LogFilter::level_for(std::string_view target) const {
  for (const auto& [prefix, level] : directives_) {
    // A plain byte-prefix test, so "orvel" also matches "orvel_core".
    if (target.starts_with(prefix)) return level;
  }
  return default_level_;
}

namespace {

// Log lines waiting for standard output. A front end that stops reading its
// end of the pipe must never stall the threads that log (the standard-input
// watcher, the signal handling, the RPC workers), so lines past this much
// are dropped and counted instead.
constexpr std::size_t kLogQueueBytes = 2 << 20;

// With no `sink` and no `out`, every line is dropped after formatting.
struct Logger {
  LogFilter filter;
  std::function<void(std::string_view)> sink;  // empty: `out`
  std::optional<std::chrono::system_clock::time_point> fixed_time;
  LineQueue* out = nullptr;  // standard output, see g_stdout_queue
};

// Never freed: its writer thread may still be writing while the process
// exits, after static destructors have run.
LineQueue* g_stdout_queue = nullptr;

std::atomic<Logger*> g_logger{nullptr};
std::atomic<bool> g_installed{false};

std::mutex& loggers_mutex() {
  static std::mutex m;
  return m;
}
// Keeps every logger ever installed alive: readers hold raw pointers, and a
// thread that outlives main (an engine thread finishing a reload while the
// process exits) may still log after the static destructors ran. So the list
// itself is never freed either.
std::vector<std::unique_ptr<Logger>>& all_loggers() {
  static auto* v = new std::vector<std::unique_ptr<Logger>>;
  return *v;
}

void install(std::unique_ptr<Logger> logger) {
  std::lock_guard lock(loggers_mutex());
  // Release pairs with the acquire loads in the readers, so a reader that sees the pointer also
  // sees the logger fully built; the vector then owns it.
  g_logger.store(logger.get(), std::memory_order_release);
  all_loggers().push_back(std::move(logger));
}

}  // namespace

std::string format_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(when.time_since_epoch()).count();
  std::int64_t secs = us / 1000000;
  std::int64_t frac = us % 1000000;
  // `/` and `%` truncate toward zero, so -1 µs gives secs 0 and frac -1, adjusted to secs -1 and
  // frac 999999: 1969-12-31T23:59:59.999999Z.
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(frac));
  return buf;
}

std::string format_log_line(std::chrono::system_clock::time_point when, Level level,
                            std::string_view target, std::string_view message,
                            std::initializer_list<LogField> fields) {
  std::string out;
  out.reserve(128 + message.size());
  out += "{\"timestamp\":\"";
  out += format_timestamp(when);
  out += "\",\"level\":\"";
  out += level_name(level);
  out += "\",\"fields\":{\"message\":";
  // Log texts may carry bytes from outside (a response body); keep the line
  // valid UTF-8 whatever they hold.
  auto add_text = [&out](std::string_view s) {
    if (is_valid_utf8(s)) {
      append_json_string(out, s);
    } else {
      append_json_string(out, to_valid_utf8_lossy(s));
    }
  };
  add_text(message);
  for (const auto& f : fields) {
    out += ',';
    append_json_string(out, f.name);
    out += ':';
    // Numbers and booleans go out bare; only string values pass through `add_text`.
    if (const auto* i = std::get_if<std::int64_t>(&f.value)) {
      out += std::to_string(*i);
    } else if (const auto* u = std::get_if<std::uint64_t>(&f.value)) {
      out += std::to_string(*u);
    } else if (const auto* b = std::get_if<bool>(&f.value)) {
      out += *b ? "true" : "false";
    } else {
      add_text(std::get<std::string>(f.value));
    }
  }
  out += "},\"target\":";
  append_json_string(out, target);
  out += '}';
  return out;
}

void init_logging() {
  // A second call panics; only `reset_logging_for_testing` clears the flag.
  if (g_installed.exchange(true)) panic("Unable to install global subscriber");
  auto logger = std::make_unique<Logger>();
  logger->filter = LogFilter::built_in();
  // An override that is not valid UTF-8 or fails to parse is ignored, keeping the built-in filter.
  if (const char* env = std::getenv(kLogFilterEnv)) {
    std::string_view text(env);
    if (is_valid_utf8(text)) {
      if (auto f = LogFilter::parse(text)) logger->filter = std::move(*f);
    }
  }
  // The drop report is a WARN line for target "orvel_core" with a `dropped` field; the queue
  // writes it as-is, so it carries its own line feed.
  g_stdout_queue = new LineQueue(STDOUT_FILENO, kLogQueueBytes, [](std::uint64_t dropped) {
    return format_log_line(std::chrono::system_clock::now(), Level::kWarn, "orvel_core",
                           "日志输出受阻，已丢弃日志", {{"dropped", dropped}}) +
           '\n';
  });
  logger->out = g_stdout_queue;
  install(std::move(logger));
}

bool flush_logging(std::chrono::milliseconds bound) {
  const Logger* l = g_logger.load(std::memory_order_acquire);
  // True when there is nothing to wait for: no logger, or a test logger without a queue.
  return l == nullptr || l->out == nullptr || l->out->flush(bound);
}

bool log_enabled(Level level, std::string_view target) {
  const Logger* l = g_logger.load(std::memory_order_acquire);
  return l != nullptr && l->filter.enabled(level, target);
}

void log_event(Level level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  const Logger* l = g_logger.load(std::memory_order_acquire);
  if (l == nullptr || !l->filter.enabled(level, target)) return;
  // A fixed time makes test output repeatable.
  const auto now = l->fixed_time ? *l->fixed_time : std::chrono::system_clock::now();
  std::string line = format_log_line(now, level, target, message, fields);
  // A sink gets the line without a line feed; only queued lines get one.
  if (l->sink) {
    l->sink(line);
    return;
  }
  line += '\n';
  if (l->out != nullptr) l->out->push(std::move(line));
}

void install_logging_for_testing(LogCapture capture) {
  auto logger = std::make_unique<Logger>();
  logger->filter = std::move(capture.filter);
  logger->sink = std::move(capture.sink);
  logger->fixed_time = capture.fixed_time;
  install(std::move(logger));
}

// Loggers are not freed; clearing the pointer turns `log_event` into a no-op and clearing the flag
// lets `init_logging` run again.
void reset_logging_for_testing() {
  std::lock_guard lock(loggers_mutex());
  g_logger.store(nullptr, std::memory_order_release);
  g_installed.store(false);
}

}  // namespace orvel::base
