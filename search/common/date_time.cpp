#include "search/common/date_time.h"
#include "base/civil_date.h"

#include <limits>

namespace sorvik {

namespace {

using orvel::base::days_from_civil;

bool is_leap(std::int64_t y) { return orvel::base::is_leap_year(y); }

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  // Exactly n ASCII digits as a number.
  std::optional<unsigned> digits(std::size_t n) {
    if (pos_ + n > text_.size()) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    pos_ += n;
    return v;
  }
  bool eat(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  std::optional<char> peek() const {
    if (pos_ < text_.size()) return text_[pos_];
    return std::nullopt;
  }
  bool at_end() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<DateTime> parse_rfc3339(std::string_view text) {
  Cursor c(text);
  const auto year = c.digits(4);
  if (!year || !c.eat('-')) return std::nullopt;
  const auto month = c.digits(2);
  if (!month || !c.eat('-')) return std::nullopt;
  const auto day = c.digits(2);
  if (!day || !(c.eat('T') || c.eat('t'))) return std::nullopt;
  const auto hour = c.digits(2);
  if (!hour || !c.eat(':')) return std::nullopt;
  const auto minute = c.digits(2);
  if (!minute || !c.eat(':')) return std::nullopt;
  const auto second = c.digits(2);
  if (!second) return std::nullopt;
  std::int64_t frac_nanos = 0;
  if (c.eat('.')) {
    std::size_t n = 0;
    std::int64_t scale = 100000000;
    while (auto ch = c.peek()) {
      if (*ch < '0' || *ch > '9') break;
      c.digits(1);
      frac_nanos += (*ch - '0') * scale;
      scale /= 10;
      ++n;
    }
    if (n == 0) return std::nullopt;
  }
  std::int64_t offset_seconds = 0;
  if (!(c.eat('Z') || c.eat('z'))) {
    int sign;
    if (c.eat('+')) sign = 1;
    else if (c.eat('-')) sign = -1;
    else return std::nullopt;
    const auto oh = c.digits(2);
    if (!oh || !c.eat(':')) return std::nullopt;
    const auto om = c.digits(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset_seconds = sign * static_cast<std::int64_t>(*oh * 3600 + *om * 60);
  }
  if (!c.at_end()) return std::nullopt;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*month < 1 || *month > 12 || *day < 1) return std::nullopt;
  const unsigned max_day = kDays[*month - 1] + (*month == 2 && is_leap(*year) ? 1 : 0);
  if (*day > max_day || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

  const std::int64_t secs = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 +
                            *minute * 60 + *second - offset_seconds;
  // Years 0..9999 keep secs far from overflow; the nanoseconds may not fit.
  std::int64_t nanos;
  if (__builtin_mul_overflow(secs, std::int64_t{1000000000}, &nanos) ||
      __builtin_add_overflow(nanos, frac_nanos, &nanos)) {
    return std::nullopt;
  }
  return DateTime{nanos};
}

}  // namespace sorvik
