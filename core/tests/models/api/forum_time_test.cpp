/*
 * Tests the reader of the forum's time texts. It reads a date and clock as civil time at UTC+08:00
 * and gives whole seconds since the epoch with zero nanos. The case table covers the layouts it
 * accepts, the all-zero date that reads as 0 whatever follows, calendar and clock ranges, and
 * leftover text. A second test checks that the JSON entry point takes only strings.
 */
#include "core/src/models/api/forum_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace orvel::core::models::api {
namespace {

using namespace std::chrono;

// The civil time read at UTC+08:00, in seconds since the epoch.
std::int64_t at_plus8(year_month_day ymd, hours h, minutes m, seconds s) {
  // Subtracting 8 hours turns the UTC+08:00 wall time into UTC, so 08:00:00 on the epoch's day
  // gives 0 and midnight gives -28800.
  return duration_cast<seconds>(sys_days{ymd}.time_since_epoch() + h + m + s - hours{8}).count();
}

TEST(ForumTime, reads_the_forum_texts) {
  const std::int64_t kExample = at_plus8(2024y / March / 5, hours{21}, minutes{7}, seconds{9});
  struct Case {
    std::string text;
    // std::nullopt marks a text that must fail to parse.
    std::optional<std::int64_t> seconds;  // nothing: fails
  } cases[] = {
      {"2024-03-05(二)21:07:09", kExample},
      {"2024-03-05 21:07:09", kExample},       // the same without the weekday
      {"2024-03-05(日)21:07:09", kExample},    // the weekday is not checked against the date
      {"2024-03-05（二）21:07:09", std::nullopt},  // full-width parentheses
      {"2024-03-05(七)21:07:09", std::nullopt},    // not a weekday character
      {"2024-03-0521:07:09", std::nullopt},
      {"0000-00-00", 0},
      {"0000-00-00 00:00:00", 0},
      {"0000-00-00garbage", 0},
      {"1970-01-01 08:00:00", 0},
      {"1970-01-01 00:00:00", -28800},
      {"2024-02-29 00:00:00", at_plus8(2024y / February / 29, hours{0}, minutes{0}, seconds{0})},
      {"2023-02-29 00:00:00", std::nullopt},
      {"2024-13-01 00:00:00", std::nullopt},
      {"2024-03-05 24:00:00", std::nullopt},
      {"2024-03-05 21:07:09 ", std::nullopt},  // text left over
      {"2024-03-05 21:07", std::nullopt},
      {"2024-03-05", std::nullopt},
      {"", std::nullopt},
      {"0000-00-0", std::nullopt},
      {"99999999-01-01 00:00:00", std::nullopt},  // beyond the supported instants
  };
  for (const auto& c : cases) {
    auto t = parse_forum_time_text(c.text);
    if (c.seconds) {
      // On failure the error text is streamed after the case, so the log shows why that text was
      // refused.
      ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error();
      EXPECT_EQ(t->seconds, *c.seconds) << c.text;
      EXPECT_EQ(t->nanos, 0) << c.text;
    } else {
      EXPECT_FALSE(t.has_value()) << c.text;
    }
  }
}

// A number and a null are refused, so only a JSON string reaches the text reader.
TEST(ForumTime, needs_a_json_string) {
  EXPECT_FALSE(parse_forum_time(base::JsonValue(20240305)).has_value());
  EXPECT_FALSE(parse_forum_time(base::JsonValue(nullptr)).has_value());
  EXPECT_TRUE(parse_forum_time(base::JsonValue("2024-03-05(二)21:07:09")).has_value());
}

}  // namespace
}  // namespace orvel::core::models::api
