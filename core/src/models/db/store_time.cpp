#include "core/src/models/db/store_time.h"

#include <cstdint>
#include <cstdio>
#include <optional>

#include "base/text.h"

namespace orvel::core::models::db {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr hours kStoreOffset{8};

// A cursor over the text with the small number readers both forms need.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // Exactly `min`..`max` ASCII digits.
  std::optional<int> number(std::size_t min, std::size_t max) {
    std::size_t n = 0;
    int v = 0;
    while (n < max && pos_ + n < s_.size() && s_[pos_ + n] >= '0' && s_[pos_ + n] <= '9') {
      v = v * 10 + (s_[pos_ + n] - '0');
      ++n;
    }
    if (n < min) return std::nullopt;
    pos_ += n;
    return v;
  }
  bool eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool eat_any(std::string_view cs) {
    if (pos_ < s_.size() && cs.find(s_[pos_]) != std::string_view::npos) {
      ++pos_;
      return true;
    }
    return false;
  }
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool done() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

struct Civil {
  std::chrono::year_month_day date;
  seconds time_of_day;
};

// "YYYY-MM-DD" + one of `separators` + "HH:MM:SS", ranges checked.
std::optional<Civil> read_civil(Reader& r, std::string_view separators, bool strict_width) {
  const std::size_t lo = strict_width ? 2 : 1;
  auto y = r.number(4, 4);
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
  const std::chrono::year_month_day ymd{std::chrono::year{*y},
                                        std::chrono::month{static_cast<unsigned>(*mo)},
                                        std::chrono::day{static_cast<unsigned>(*d)}};
  if (!ymd.ok() || *h > 23 || *mi > 59 || *sec > 59) return std::nullopt;
  return Civil{ymd, hours{*h} + minutes{*mi} + seconds{*sec}};
}

StoreInstant to_instant(const Civil& c) {
  return StoreInstant(std::chrono::sys_days(c.date).time_since_epoch() + c.time_of_day);
}

std::optional<StoreInstant> read_rfc3339(std::string_view text) {
  Reader r(text);
  auto civil = read_civil(r, "Tt ", true);
  if (!civil) return std::nullopt;
  std::chrono::nanoseconds frac{0};
  if (r.eat('.')) {
    std::int64_t scale = 100000000;
    bool any = false;
    while (r.peek() >= '0' && r.peek() <= '9') {
      const int digit = r.peek() - '0';
      r.eat(r.peek());
      frac += std::chrono::nanoseconds{digit * scale};
      scale /= 10;
      any = true;
    }
    if (!any) return std::nullopt;
  }
  minutes offset{0};
  if (r.eat_any("Zz")) {
  } else {
    const char sign = r.peek();
    if (!r.eat_any("+-")) return std::nullopt;
    auto oh = r.number(2, 2);
    if (!oh || !r.eat(':')) return std::nullopt;
    auto om = r.number(2, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = hours{*oh} + minutes{*om};
    if (sign == '-') offset = -offset;
  }
  if (!r.done()) return std::nullopt;
  return to_instant(*civil) + frac - offset;
}

std::optional<StoreInstant> read_store_form(std::string_view text) {
  Reader r(text);
  auto civil = read_civil(r, " ", false);
  if (!civil || !r.done()) return std::nullopt;
  return to_instant(*civil) - kStoreOffset;
}

}  // namespace

std::string format_store_time(StoreInstant t) {
  const auto local = std::chrono::floor<seconds>(t) + kStoreOffset;
  auto day = std::chrono::floor<days>(local);
  const std::chrono::year_month_day ymd{day};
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
