#include "core/src/models/api/forum_time.h"
#include "base/civil_date.h"

#include <re2/re2.h>

#include <cstdint>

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

using orvel::base::days_from_civil;

bool is_leap(std::int64_t y) { return orvel::base::is_leap_year(y); }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads "%Y-%m-%d %H:%M:%S" over the whole text.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  // 1..max_digits ASCII digits.
  bool number(unsigned max_digits, std::int64_t& out) {
    out = 0;
    unsigned n = 0;
    while (i_ < s_.size() && n < max_digits && s_[i_] >= '0' && s_[i_] <= '9') {
      out = out * 10 + (s_[i_] - '0');
      ++i_;
      ++n;
    }
    if (n == 0) error_ = i_ < s_.size() ? "input contains invalid characters" : "premature end of input";
    return n > 0;
  }
  bool literal(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    error_ = i_ < s_.size() ? "input contains invalid characters" : "premature end of input";
    return false;
  }
  bool sign(bool& negative) {
    negative = false;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) {
      negative = s_[i_] == '-';
      ++i_;
    }
    return true;
  }
  // The format's blank stands for a run of white space.
  bool blanks() {
    const std::size_t start = i_;
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' ||
                              s_[i_] == '\r' || s_[i_] == '\f' || s_[i_] == '\v')) {
      ++i_;
    }
    if (i_ > start) return true;
    error_ = i_ < s_.size() ? "input contains invalid characters" : "premature end of input";
    return false;
  }
  bool at_end() const { return i_ == s_.size(); }
  const std::string& error() const { return error_; }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  std::string error_;
};

}  // namespace

std::expected<Timestamp, std::string> parse_forum_time_text(std::string_view text) {
  if (text.size() >= 10 && text.substr(0, 10) == "0000-00-00") return Timestamp{};
  std::string s(text);
  RE2::GlobalReplace(&s, time_weekday_pattern(), " ");

  Cursor c(s);
  bool negative = false;
  std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  c.sign(negative);
  const bool read = c.number(9, year) && c.literal('-') && c.number(2, month) && c.literal('-') &&
                    c.number(2, day) && c.blanks() && c.number(2, hour) && c.literal(':') &&
                    c.number(2, minute) && c.literal(':') && c.number(2, second);
  if (!read) return std::unexpected(c.error());
  if (!c.at_end()) return std::unexpected(std::string("trailing input"));
  if (negative) year = -year;
  if (year > kMaxYear || year < -kMaxYear || month < 1 || month > 12 || day < 1 ||
      day > days_in_month(year, static_cast<unsigned>(month)) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::unexpected(std::string("input is out of range"));
  }
  const std::int64_t days =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return Timestamp{days * 86400 + hour * 3600 + minute * 60 + second - kForumOffsetSeconds, 0};
}

std::expected<Timestamp, std::string> parse_forum_time(const base::JsonValue& value) {
  if (!value.is_string()) return std::unexpected("invalid type: " + value.describe() + ", expected a string");
  return parse_forum_time_text(value.as_string());
}

}  // namespace orvel::core::models::api
