// Jaro-Winkler similarity of two texts, counted over code points.
#pragma once

#include <string_view>

namespace orvel::common {

// 1.0 for equal texts (two empty ones included), 0.0 when exactly one is
// empty or nothing matches, else the Jaro similarity raised by a common
// prefix of up to 4 code points when it is above 0.7.
//
// Jaro: each code point of `a`, in order, matches the first not yet matched
// equal code point of `b` at most max(|a|,|b|)/2 - 1 positions away; with m
// matches and t half the number of places where the matched code points of
// the two texts, taken in text order, differ:
//   jaro = (m/|a| + m/|b| + (m-t)/m) / 3
//   result = jaro + l * 0.1 * (1 - jaro)   when jaro > 0.7, l = common prefix (<= 4)
double jaro_winkler(std::u32string_view a, std::u32string_view b);

}  // namespace orvel::common
