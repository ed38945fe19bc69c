/*
 * Converts between instants and the store's time text, and maps the forum's placeholder title and
 * name to and from empty strings. parse_store_time trims the text, tries the RFC 3339 reader, then
 * the store-form reader, and falls back to the epoch. Both readers use read_civil for the date and
 * time, and to_instant turns that into a count as if it were UTC. The RFC path then subtracts the
 * parsed offset, and the store path subtracts the fixed eight hours. format_store_time reverses
 * the store path by adding those hours and splitting the result into a date and a time of day.
 */
#include "core/src/models/db/store_time.h"

#include <cstdint>
#include <cstdio>
#include <optional>

#include "base/date_cursor.h"
#include "base/text.h"

namespace orvel::core::models::db {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Reading store text subtracts this offset and formatting adds it back.
constexpr hours kStoreOffset{8};

struct Civil {
  std::chrono::year_month_day date;
  seconds time_of_day;
};

// "YYYY-MM-DD" + one of `separators` + "HH:MM:SS", ranges checked.
std::optional<Civil> read_civil(base::DateCursor& r, std::string_view separators, bool strict_width) {
  // RFC 3339 needs two-digit fields, while the store form also takes one digit, as in "2024-3-5
  // 9:07:09".
  const std::size_t lo = strict_width ? 2 : 1;
  auto y = r.digits(4);
  if (!y || !r.eat('-')) return std::nullopt;
  auto mo = r.number(lo, 2);
  if (!mo || !r.eat('-')) return std::nullopt;
  auto d = r.number(lo, 2);
  if (!d || !r.eat_any(separators)) return std::nullopt;
  auto h = r.number(lo, 2);
  if (!h || !r.eat(':')) return std::nullopt;
  auto mi = r.number(lo, 2);
  if (!mi || !r.eat(':')) return std::nullopt;
  auto sec = r.number(lo, 2);
  if (!sec) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(*y)},
                                        std::chrono::month{static_cast<unsigned>(*mo)},
                                        std::chrono::day{static_cast<unsigned>(*d)}};
  // ymd.ok() rejects dates such as Feb 30, and the seconds check rejects a leap second like
  // "23:59:60".
  if (!ymd.ok() || *h > 23 || *mi > 59 || *sec > 59) return std::nullopt;
  return Civil{ymd, hours{*h} + minutes{*mi} + seconds{*sec}};
}

StoreInstant to_instant(const Civil& c) {
  return StoreInstant(std::chrono::sys_days(c.date).time_since_epoch() + c.time_of_day);
}

std::optional<StoreInstant> read_rfc3339(std::string_view text) {
  base::DateCursor r(text);
  auto civil = read_civil(r, "Tt ", true);
  if (!civil) return std::nullopt;
  std::chrono::nanoseconds frac{0};
  if (r.eat('.')) {
    const auto nanos = r.fraction_nanos();
    if (!nanos) return std::nullopt;
    frac = std::chrono::nanoseconds{*nanos};
  }
  const auto offset = r.utc_offset();
  if (!offset || !r.at_end()) return std::nullopt;
  // Subtracting the offset gives UTC, so "2024-03-05T21:07:09+08:00" becomes 13:07:09Z.
  return to_instant(*civil) + frac - seconds{*offset};
}

std::optional<StoreInstant> read_store_form(std::string_view text) {
  base::DateCursor r(text);
  auto civil = read_civil(r, " ", false);
  if (!civil || !r.at_end()) return std::nullopt;
  // "2024-03-05 21:07:09" becomes 13:07:09 UTC.
  return to_instant(*civil) - kStoreOffset;
}

}  // namespace

std::string format_store_time(StoreInstant t) {
  // Flooring drops the fraction downward even before the epoch, so 13:07:09.9 UTC prints as
  // "2024-03-05 21:07:09".
  const auto local = std::chrono::floor<seconds>(t) + kStoreOffset;
  auto day = std::chrono::floor<days>(local);
  const std::chrono::year_month_day ymd{day};
  // Because day is floored, tod lies in [0, 86400) and the hour field is 0 to 23.
  const seconds tod = local - day;
  const auto secs = tod.count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02lld:%02lld:%02lld",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<long long>(secs / 3600),
                static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  return buf;
}

StoreInstant parse_store_time(std::string_view text) {
  const std::string_view t = base::trim(text);
  // A store-form text passes read_civil here, since a blank is an accepted separator, but it has
  // no offset, so it falls through to the next reader.
  if (auto v = read_rfc3339(t)) return *v;
  if (auto v = read_store_form(t)) return *v;
  return StoreInstant{};
}

std::string stored_title(std::string_view title) {
  return title == kPlaceholderTitle ? std::string() : std::string(title);
}
std::string stored_name(std::string_view name) {
  return name == kPlaceholderName ? std::string() : std::string(name);
}
std::string shown_title(std::string_view title) {
  return std::string(title.empty() ? kPlaceholderTitle : title);
}
std::string shown_name(std::string_view name) {
  return std::string(name.empty() ? kPlaceholderName : name);
}

}  // namespace orvel::core::models::db
