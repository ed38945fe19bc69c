// Instants of the engine: signed 64-bit nanoseconds since 1970-01-01T00:00:00Z.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sorvik {

struct DateTime {
  std::int64_t nanos = 0;

  static DateTime from_timestamp_nanos(std::int64_t n) { return {n}; }
  std::int64_t into_timestamp_nanos() const { return nanos; }
  // Rounded toward zero to a whole second.
  DateTime truncated_to_seconds() const {
    constexpr std::int64_t kNanosPerSecond = 1000000000;
    return {nanos / kNanosPerSecond * kNanosPerSecond};
  }
  friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

// Parses a whole RFC 3339 date-time with an offset ("2024-01-02T03:04:05Z",
// "...05.25+08:00"; T and Z in either case) into UTC nanoseconds. Nothing
// when the text is not one, or when the instant does not fit 64 bits.
std::optional<DateTime> parse_rfc3339(std::string_view text);

}  // namespace sorvik
