#include "core/src/models/api/forum_time.h"

#include <re2/re2.h>

#include <cstdint>
#include <optional>

#include "base/civil_date.h"
#include "base/date_cursor.h"

namespace orvel::core::models::api {
namespace {

constexpr std::int64_t kForumOffsetSeconds = 8 * 3600;
// The widest year the rest of the service's date handling accepts.
constexpr std::int64_t kMaxYear = 262143;

// The weekday between date and time; compiled once, shared by all threads
// (matching with a compiled pattern needs no lock).
const RE2& time_weekday_pattern() {
  static const RE2 TIME_WEEKDAY_PATTERN(R"(\([日一二三四五六]\))");
  return TIME_WEEKDAY_PATTERN;
}

// The reader's error texts, by where the text stopped matching.
std::string mismatch(const base::DateCursor& c) {
  return c.at_end() ? "premature end of input" : "input contains invalid characters";
}

}  // namespace

std::expected<Timestamp, std::string> parse_forum_time_text(std::string_view text) {
  if (text.size() >= 10 && text.substr(0, 10) == "0000-00-00") return Timestamp{};
  std::string s(text);
  RE2::GlobalReplace(&s, time_weekday_pattern(), " ");

  // "%Y-%m-%d %H:%M:%S" over the whole text; the blank stands for a run of
  // white space.
  base::DateCursor c(s);
  const bool negative = c.peek('-');
  if (!c.eat('+')) c.eat('-');
  std::optional<std::int64_t> year, month, day, hour, minute, second;
  const bool read = (year = c.number(1, 9)) && c.eat('-') && (month = c.number(1, 2)) && c.eat('-') &&
                    (day = c.number(1, 2)) && c.blanks() && (hour = c.number(1, 2)) && c.eat(':') &&
                    (minute = c.number(1, 2)) && c.eat(':') && (second = c.number(1, 2));
  if (!read) return std::unexpected(mismatch(c));
  if (!c.at_end()) return std::unexpected(std::string("trailing input"));
  const std::int64_t y = negative ? -*year : *year;
  if (y > kMaxYear || y < -kMaxYear || *month < 1 || *month > 12 || *day < 1 ||
      *day > base::days_in_month(y, static_cast<unsigned>(*month)) || *hour > 23 || *minute > 59 ||
      *second > 59) {
    return std::unexpected(std::string("input is out of range"));
  }
  const std::int64_t days =
      base::days_from_civil(y, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  return Timestamp{days * 86400 + *hour * 3600 + *minute * 60 + *second - kForumOffsetSeconds, 0};
}

std::expected<Timestamp, std::string> parse_forum_time(const base::JsonValue& value) {
  if (!value.is_string()) return std::unexpected("invalid type: " + value.describe() + ", expected a string");
  return parse_forum_time_text(value.as_string());
}

}  // namespace orvel::core::models::api
