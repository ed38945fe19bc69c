/*
 * Tests the log filter and the JSON log line. A LogFilter comes from built_in() or from parse() of
 * comma-separated directives, each either a bare level or target=level, and enabled() answers
 * whether a level at a target passes. CapturedLog installs a capture sink and a fixed clock before
 * each test and resets logging afterwards, so every emitted line can be compared byte for byte.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace orvel::base {
namespace {

TEST(LogFilter, DirectivesTable) {
  struct Case {
    std::string filter;  // empty text = built-in
    std::string target;
    Level level;
    bool enabled;
  };
  // The directive whose target is the longest matching prefix decides. So
  // "orvel_core::api::client" follows orvel_core::api=error and drops warn. A target that matches
  // no directive falls back to the bare level, or to info when no bare level is given.
  const Case cases[] = {
      // built-in default
      {"", "orvel_core", Level::kInfo, true},
      {"", "orvel_core", Level::kDebug, false},
      {"", "sorvik::indexer", Level::kInfo, false},
      {"", "sorvik::indexer", Level::kWarn, true},
      {"", "curl", Level::kInfo, false},
      {"", "nghttp2", Level::kWarn, true},
      {"", "brisko", Level::kInfo, false},
      {"", "memcache", Level::kInfo, false},
      {"", "html_parser", Level::kInfo, false},
      {"", "html_markup", Level::kInfo, false},
      {"", "http_retry", Level::kInfo, false},
      // a bare level
      {"debug", "orvel_core::storage::db", Level::kDebug, true},
      {"debug", "orvel_core", Level::kTrace, false},
      {"DEBUG", "x", Level::kDebug, true},
      // the most specific prefix wins, whatever the order
      {"warn,orvel_core=debug,orvel_core::api=error", "orvel_core::api::client", Level::kWarn, false},
      {"orvel_core::api=error,orvel_core=debug,warn", "orvel_core::storage", Level::kDebug, true},
      {"orvel_core=debug,warn", "sorvik", Level::kInfo, false},
      {"orvel_core=trace", "other", Level::kInfo, true},  // default level info
      {"off", "orvel_core", Level::kError, false},
      {"info,,sorvik=trace,", "sorvik", Level::kTrace, true},  // empty directives skipped
  };
  for (const auto& c : cases) {
    auto f = c.filter.empty() ? std::optional<LogFilter>(LogFilter::built_in()) : LogFilter::parse(c.filter);
    ASSERT_TRUE(f.has_value()) << c.filter;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.filter << " / " << c.target;
  }
}

TEST(LogFilter, InvalidTextsAreRefused) {
  // Each of these makes the whole text refused: an unknown level name, an empty target, a space
  // inside a target, or a target with no =level.
  for (const char* bad : {"verbose", "orvel_core=loud", "=info", "a b=info", "orvel_core"}) {
    EXPECT_FALSE(LogFilter::parse(bad).has_value()) << bad;
  }
}

class CapturedLog : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture cap;
    cap.sink = [this](std::string_view line) { lines.emplace_back(line); };
    // 2025-01-31T08:05:09.123456Z
    cap.fixed_time = std::chrono::system_clock::time_point(std::chrono::microseconds(1738310709123456LL));
    install_logging_for_testing(std::move(cap));
  }
  void TearDown() override { reset_logging_for_testing(); }
  std::vector<std::string> lines;
};

// Each line holds the timestamp, the upper-case level, a fields object (message first, then the
// given fields in call order) and the target. log_debug is filtered out at the default level,
// which is why only three lines arrive. The invalid byte becomes U+FFFD.
TEST_F(CapturedLog, GoldenLines) {
  log_info("orvel_core", "服务启动中...", {{"version", "0.1.49"}});
  log_warn("orvel_core::api::client", "网络请求失败（可能代理/DNS/服务不可达）",
           {{"what", "调用 /showf 接口失败"}, {"status", 503}, {"retried", true},
            {"bytes", std::uint64_t{18446744073709551615ull}}, {"delta", -7},
            {"error", "line1\nline2 \"q\""}});
  log_debug("orvel_core", "not written at the default level");
  log_error("orvel_core", "bad bytes \xff kept valid");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "{\"timestamp\":\"2025-01-31T08:05:09.123456Z\",\"level\":\"INFO\","
            "\"fields\":{\"message\":\"服务启动中...\",\"version\":\"0.1.49\"},\"target\":\"orvel_core\"}");
  EXPECT_EQ(lines[1],
            "{\"timestamp\":\"2025-01-31T08:05:09.123456Z\",\"level\":\"WARN\","
            "\"fields\":{\"message\":\"网络请求失败（可能代理/DNS/服务不可达）\",\"what\":\"调用 /showf 接口失败\","
            "\"status\":503,\"retried\":true,\"bytes\":18446744073709551615,\"delta\":-7,"
            "\"error\":\"line1\\nline2 \\\"q\\\"\"},\"target\":\"orvel_core::api::client\"}");
  EXPECT_EQ(lines[2],
            "{\"timestamp\":\"2025-01-31T08:05:09.123456Z\",\"level\":\"ERROR\","
            "\"fields\":{\"message\":\"bad bytes \uFFFD kept valid\"},\"target\":\"orvel_core\"}");
}

TEST(LogFormat, TimestampsPadMicroseconds) {
  using namespace std::chrono;
  // Microseconds print as six zero-padded digits, so one microsecond past the second gives
  // .000001.
  EXPECT_EQ(format_timestamp(system_clock::time_point(microseconds(0))), "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(format_timestamp(system_clock::time_point(microseconds(951782400000001LL))),
            "2000-02-29T00:00:00.000001Z");
}

TEST(LogFormat, NothingIsWrittenBeforeInstall) {
  // Once the installed logger is removed, even an error at orvel_core reports as disabled.
  reset_logging_for_testing();
  EXPECT_FALSE(log_enabled(Level::kError, "orvel_core"));
}

}  // namespace
}  // namespace orvel::base
