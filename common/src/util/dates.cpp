#include "common/src/util/dates.h"

#include <date/tz.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "base/date_cursor.h"
#include "base/text.h"

namespace orvel::common {
namespace {

constexpr std::int64_t kShownOffset = 8 * 3600;  // the front end shows China Standard Time

// Seconds since the epoch of a local date and time, before any offset:
// "YYYY-MM-DD" T|t|" " "hh:mm:ss" [. digits], a leap second read as :59.
std::optional<std::int64_t> read_date_time(base::DateCursor& c) {
  std::optional<std::int64_t> y, mo, d, h, mi, sec;
  const bool read = (y = c.digits(4)) && c.eat('-') && (mo = c.digits(2)) && c.eat('-') && (d = c.digits(2)) &&
                    c.eat_any("Tt ") && (h = c.digits(2)) && c.eat(':') && (mi = c.digits(2)) && c.eat(':') &&
                    (sec = c.digits(2));
  if (!read) return std::nullopt;
  if (c.eat('.') && !c.fraction_nanos()) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(*y)},
                                        std::chrono::month{static_cast<unsigned>(*mo)},
                                        std::chrono::day{static_cast<unsigned>(*d)}};
  if (!ymd.ok() || *h > 23 || *mi > 59 || *sec > 60) return std::nullopt;
  if (*sec == 60) sec = 59;
  const std::int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  return days * 86400 + *h * 3600 + *mi * 60 + *sec;
}

// The text up to the next "]" (consumed), when there is one.
std::optional<std::string_view> bracket_body(base::DateCursor& c) {
  const std::string_view rest = c.rest();
  const std::size_t close = rest.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  c.advance(close + 1);
  return rest.substr(0, close);
}

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_alnum(char c) { return is_lower_or_digit(c) || (c >= 'A' && c <= 'Z'); }

// key "=" value, key := [a-z_][a-z0-9_-]*, value := 1*alnum *("-" 1*alnum).
bool is_key_value(std::string_view body) {
  const std::size_t eq = body.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  const std::string_view key = body.substr(0, eq), value = body.substr(eq + 1);
  if (!(key[0] == '_' || (key[0] >= 'a' && key[0] <= 'z'))) return false;
  for (char c : key) {
    if (!is_lower_or_digit(c) && c != '_' && c != '-') return false;
  }
  if (value.empty() || value.front() == '-' || value.back() == '-') return false;
  for (std::size_t k = 0; k < value.size(); ++k) {
    if (!is_alnum(value[k]) && !(value[k] == '-' && value[k - 1] != '-')) return false;
  }
  return true;
}

// Slash-separated parts, each starting with a letter, "." or "_" and never
// "." or "..", of letters, digits and ". _ - +".
bool is_zone_name(std::string_view body) {
  std::size_t from = 0;
  while (true) {
    const std::size_t slash = body.find('/', from);
    const std::string_view part = body.substr(from, slash == std::string_view::npos ? body.npos : slash - from);
    if (part.empty() || part == "." || part == "..") return false;
    const char first = part.front();
    if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '.' || first == '_')) {
      return false;
    }
    for (char c : part) {
      if (!is_alnum(c) && c != '_' && c != '-' && c != '+' && c != '.') return false;
    }
    if (slash == std::string_view::npos) return true;
    from = slash + 1;
  }
}

// A local time in a named zone as an instant; an offset given with it
// must be one the zone has at that instant.
std::optional<std::int64_t> in_named_zone(std::string_view name, std::int64_t local, std::optional<std::int64_t> offset,
                                          bool utc_given) {
  using std::chrono::seconds;
  try {
    const date::time_zone* tz = date::locate_zone(name);
    if (utc_given) return local;
    if (offset) {
      const std::int64_t instant = local - *offset;
      const auto info = tz->get_info(date::sys_seconds{seconds{instant}});
      if (info.offset.count() != *offset) return std::nullopt;
      return instant;
    }
    // Skipped local times take the offset before the change, repeated ones
    // the earlier instant: both are the first period's offset.
    const auto info = tz->get_info(date::local_seconds{seconds{local}});
    return local - info.first.offset.count();
  } catch (...) {
    // Unknown zone, or a database that cannot be read.
    return std::nullopt;
  }
}

std::optional<std::int64_t> parse_zoned(std::string_view text) {
  base::DateCursor r(text);
  const auto local = read_date_time(r);
  if (!local) return std::nullopt;
  const bool utc_given = r.peek('Z') || r.peek('z');
  std::optional<std::int64_t> offset;
  if (!r.peek('[')) {
    offset = r.utc_offset();
    if (!offset) return std::nullopt;
  }
  if (!r.eat('[')) return std::nullopt;
  r.eat('!');
  const auto zone = bracket_body(r);
  if (!zone || zone->empty()) return std::nullopt;
  while (r.eat('[')) {
    const bool critical = r.eat('!');
    const auto body = bracket_body(r);
    if (!body || !is_key_value(*body)) return std::nullopt;
    // The calendar is the only annotation understood; others may be ignored
    // unless marked critical.
    if (critical && !body->starts_with("u-ca=")) return std::nullopt;
  }
  if (!r.at_end()) return std::nullopt;

  if (zone->front() == '+' || zone->front() == '-') {
    // Starting with a sign, the offset cannot be "Z".
    base::DateCursor z(*zone);
    const auto zone_offset = z.utc_offset();
    if (!zone_offset || !z.at_end()) return std::nullopt;
    if (utc_given) return *local;
    if (offset && *offset != *zone_offset) return std::nullopt;
    return *local - *zone_offset;
  }
  if (!is_zone_name(*zone)) return std::nullopt;
  return in_named_zone(*zone, *local, utc_given ? std::nullopt : offset, utc_given);
}

std::optional<std::int64_t> parse_instant(std::string_view text) {
  base::DateCursor r(text);
  const auto local = read_date_time(r);
  if (!local) return std::nullopt;
  const auto offset = r.utc_offset();
  if (!offset || !r.at_end()) return std::nullopt;
  return *local - *offset;
}

std::string format_shown(std::int64_t instant) {
  const std::int64_t shown = instant + kShownOffset;
  std::int64_t days = shown / 86400, secs = shown % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  const int year = static_cast<int>(ymd.year());
  char buf[48];
  std::snprintf(buf, sizeof buf, year < 0 ? "%05d-%02u-%02u %02d:%02d:%02d" : "%04d-%02u-%02u %02d:%02d:%02d", year,
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(secs / 3600),
                static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  return buf;
}

}  // namespace

std::string format_date(std::string_view date_str) {
  if (!base::is_valid_utf8(date_str)) return std::string(kUnknownTime);  // no date is anything but ASCII
  const std::string_view text = base::trim(date_str);
  if (text.empty()) return std::string(kUnknownTime);
  std::optional<std::int64_t> instant = parse_zoned(text);
  if (!instant) instant = parse_instant(text);
  if (!instant) return std::string(kUnknownTime);
  return format_shown(*instant);
}

}  // namespace orvel::common
