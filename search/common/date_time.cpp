/*
 * Parses an RFC 3339 date-time by reading its fields in a fixed order through a DateCursor. It
 * range-checks the fields, folds the offset into UTC seconds and scales to nanoseconds with
 * overflow checks.
 */
#include "search/common/date_time.h"

#include "base/civil_date.h"
#include "base/date_cursor.h"

namespace sorvik {

std::optional<DateTime> parse_rfc3339(std::string_view text) {
  orvel::base::DateCursor c(text);
  std::optional<std::int64_t> year, month, day, hour, minute, second;
  // The && chain stops at the first field that fails, so the optionals are only dereferenced after
  // read is true.
  const bool read = (year = c.digits(4)) && c.eat('-') && (month = c.digits(2)) && c.eat('-') &&
                    (day = c.digits(2)) && c.eat_any("Tt") && (hour = c.digits(2)) && c.eat(':') &&
                    (minute = c.digits(2)) && c.eat(':') && (second = c.digits(2));
  if (!read) return std::nullopt;
  std::int64_t frac_nanos = 0;
  if (c.eat('.')) {
    const auto frac = c.fraction_nanos();
    if (!frac) return std::nullopt;
    frac_nanos = *frac;
  }
  const auto offset_seconds = c.utc_offset();
  if (!offset_seconds || !c.at_end()) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1) return std::nullopt;
  // A second of 60 is rejected, so leap seconds do not parse.
  if (*day > orvel::base::days_in_month(*year, static_cast<unsigned>(*month)) || *hour > 23 || *minute > 59 ||
      *second > 59) {
    return std::nullopt;
  }

  // Subtracting the offset turns local time into UTC: 03:04:05+08:00 becomes 19:04:05 of the
  // previous day.
  const std::int64_t secs =
      orvel::base::days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 +
      *hour * 3600 + *minute * 60 + *second - *offset_seconds;
  // Years 0..9999 keep secs far from overflow; the nanoseconds may not fit.
  std::int64_t nanos;
  // Only about 292 years either side of 1970 fit in int64 nanoseconds, so a year such as 2300
  // answers nothing.
  if (__builtin_mul_overflow(secs, std::int64_t{1000000000}, &nanos) ||
      __builtin_add_overflow(nanos, frac_nanos, &nanos)) {
    return std::nullopt;
  }
  return DateTime{nanos};
}

}  // namespace sorvik
