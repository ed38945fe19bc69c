// The process-wide structured logger.
//
// Every event has a level, a target (a module path such as
// "orvel_core::storage::db"), a message and named fields. The installed
// logger writes one compact JSON object per event to standard output:
//
//   {"timestamp":"2025-01-31T08:05:09.123456Z","level":"INFO",
//    "fields":{"message":"...","name":value,...},"target":"..."}
//
// Integers and booleans are JSON numbers and booleans, everything else a
// JSON string. No colour codes, no span, thread, file or line information.
// Which events are written is decided by a filter fixed at install time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvel::base {

enum class Level : std::uint8_t { kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4, kOff = 5 };

std::string_view level_name(Level level);  // "TRACE" ... "ERROR"

// The environment variable that overrides the built-in filter.
inline constexpr const char* kLogFilterEnv = "CORE_LOG";

// Level info for everything, warn for the search engine, the HTTP/1 and
// HTTP/2 stacks, the store's mapper, the memory cache, the HTML parser (both
// its targets) and the HTTP retry layer. Components log under the targets
// named here.
inline constexpr std::string_view kDefaultLogFilter =
    "info,sorvik=warn,curl=warn,nghttp2=warn,brisko=warn,memcache=warn,"
    "html_parser=warn,html_markup=warn,http_retry=warn";

class LogFilter {
 public:
  // Comma-separated directives, each a level ("info") or a target prefix, "="
  // and a level ("sorvik=warn"); empty directives are skipped. Levels are
  // trace, debug, info, warn, error and off, in any letter case. Any other
  // directive makes the whole text invalid.
  static std::optional<LogFilter> parse(std::string_view text);
  static const LogFilter& built_in();

  // The level of the longest directive prefix that matches the target, else
  // the default level (info when the text named none).
  Level level_for(std::string_view target) const;
  bool enabled(Level level, std::string_view target) const { return level >= level_for(target); }

 private:
  Level default_level_ = Level::kInfo;
  std::vector<std::pair<std::string, Level>> directives_;  // longest prefix first
};

struct LogField {
  using Value = std::variant<std::int64_t, std::uint64_t, bool, std::string>;
  std::string_view name;
  Value value;

  LogField(std::string_view n, std::int64_t v) : name(n), value(v) {}
  LogField(std::string_view n, int v) : name(n), value(static_cast<std::int64_t>(v)) {}
  LogField(std::string_view n, long long v) : name(n), value(static_cast<std::int64_t>(v)) {}
  LogField(std::string_view n, std::uint64_t v) : name(n), value(v) {}
  LogField(std::string_view n, unsigned v) : name(n), value(static_cast<std::uint64_t>(v)) {}
  LogField(std::string_view n, unsigned long long v) : name(n), value(static_cast<std::uint64_t>(v)) {}
  LogField(std::string_view n, bool v) : name(n), value(v) {}
  LogField(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  LogField(std::string_view n, std::string_view v) : name(n), value(std::string(v)) {}
  LogField(std::string_view n, const char* v) : name(n), value(std::string(v)) {}
};

// Installs the process-wide logger with the filter from CORE_LOG when that
// is set and valid, else the built-in filter. A second call panics with
// "Unable to install global subscriber".
void init_logging();

// Lines reach standard output through a bounded queue and a writer thread
// of their own: logging never waits on the reader of standard output, and
// lines that do not fit are dropped, then reported by one warn line
// "日志输出受阻，已丢弃日志" with the field `dropped`. Waits until the lines
// logged so far are written, at most `bound`; true when they were.
bool flush_logging(std::chrono::milliseconds bound);

// True when an event of this level and target would be written. Before
// init_logging nothing is written.
bool log_enabled(Level level, std::string_view target);

void log_event(Level level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});

inline void log_error(std::string_view target, std::string_view message,
                      std::initializer_list<LogField> fields = {}) {
  log_event(Level::kError, target, message, fields);
}
inline void log_warn(std::string_view target, std::string_view message,
                     std::initializer_list<LogField> fields = {}) {
  log_event(Level::kWarn, target, message, fields);
}
inline void log_info(std::string_view target, std::string_view message,
                     std::initializer_list<LogField> fields = {}) {
  log_event(Level::kInfo, target, message, fields);
}
inline void log_debug(std::string_view target, std::string_view message,
                      std::initializer_list<LogField> fields = {}) {
  log_event(Level::kDebug, target, message, fields);
}
inline void log_trace(std::string_view target, std::string_view message,
                      std::initializer_list<LogField> fields = {}) {
  log_event(Level::kTrace, target, message, fields);
}

// Formats one output line (without the line feed).
std::string format_log_line(std::chrono::system_clock::time_point when, Level level,
                            std::string_view target, std::string_view message,
                            std::initializer_list<LogField> fields);
std::string format_timestamp(std::chrono::system_clock::time_point when);

// Test hooks: route lines to a sink instead of standard output, with a
// filter and an optional fixed clock. Replaces whatever was installed;
// reset_logging_for_testing() removes it again.
struct LogCapture {
  std::function<void(std::string_view line)> sink;
  LogFilter filter = LogFilter::built_in();
  std::optional<std::chrono::system_clock::time_point> fixed_time;
};
void install_logging_for_testing(LogCapture capture);
void reset_logging_for_testing();

}  // namespace orvel::base
