// The forum's time texts.
//
// The forum writes a post's time as the civil time at UTC+08:00 with the
// weekday between the date and the time, in ASCII parentheses and without
// blanks:
//
//   time    := date "(" weekday ")" clock | date " " clock | "0000-00-00" *any
//   date    := year "-" month "-" day
//   clock   := hour ":" minute ":" second
//   weekday := one of 日 一 二 三 四 五 六
//
// A text that starts with "0000-00-00" is the forum's "no time" and reads
// as the epoch.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/json.h"

namespace orvel::core::models::api {

// Seconds since 1970-01-01T00:00:00Z; forum times have no fraction.
struct Timestamp {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// Reads a forum time; the value must be a JSON string.
std::expected<Timestamp, std::string> parse_forum_time(const base::JsonValue& value);
std::expected<Timestamp, std::string> parse_forum_time_text(std::string_view text);

}  // namespace orvel::core::models::api
