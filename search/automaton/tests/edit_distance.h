// Brute-force edit distance, the oracle of the fuzzy matching tests.
#pragma once

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace sorvik::testing {

inline std::vector<char32_t> chars_of(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t pos = 0; pos < s.size();) out.push_back(orvel::base::decode_utf8(s, pos));
  return out;
}

// Edit distance in characters; with transpositions, the optimal string
// alignment distance (a swap of neighbours is one edit).
inline std::size_t edit_distance(const std::vector<char32_t>& a, const std::vector<char32_t>& b, bool transposition) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (transposition && i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace sorvik::testing
