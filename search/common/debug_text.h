// Text forms shared by the engine's error and value descriptions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sorvik {

// A text between double quotes with `"` and `\` backslash-escaped, \t \n \r
// \0 for those bytes, other control or non-printable characters as \u{hex},
// invalid UTF-8 bytes as \xHH, printable characters (non-ASCII too) as they
// are.
std::string debug_quote(std::string_view text);
// The same text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string display_path(std::string_view path);
// The debugging text of a float: the shortest digits that read back to the
// same value, with ".0" on whole numbers (0.75, 1.0, -0.0), scientific
// with a bare exponent from 1e16 up and below 1e-4 (1e16, -1.5e-5), "NaN",
// "inf", "-inf". The float overload gives the shortest digits of the float
// itself, not of its double widening.
std::string f64_debug_text(double v);
std::string f32_debug_text(float v);
// "512 B", "1.50 KB", ... with 1000-based units.
std::string byte_count_text(std::uint64_t bytes);
// RFC 3339 text of a signed nanosecond timestamp ("1970-01-01T00:00:01.5Z");
// empty when the year falls outside 0..9999.
std::string datetime_text(std::int64_t unix_nanos);

}  // namespace sorvik
