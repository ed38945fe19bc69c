#include "common/src/util/similarity.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvel::common {

double jaro_winkler(std::u32string_view a, std::u32string_view b) {
  if (a == b) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  const std::size_t la = a.size(), lb = b.size();
  const std::size_t half = std::max(la, lb) / 2;
  const std::size_t window = half > 0 ? half - 1 : 0;

  // The textbook search scans the whole window for every code point, which
  // is quadratic on long posts. Matches of one code point are always taken
  // in increasing position in `b`, and a position left of one window is left
  // of every later window, so one cursor per code point over its positions
  // in `b` finds the same matches in linear time.
  std::vector<std::pair<char32_t, std::size_t>> positions;
  positions.reserve(lb);
  for (std::size_t j = 0; j < lb; ++j) positions.emplace_back(b[j], j);
  std::sort(positions.begin(), positions.end());
  std::unordered_map<char32_t, std::size_t> cursor;

  std::vector<bool> matched_b(lb, false);
  std::u32string matches_a;
  for (std::size_t i = 0; i < la; ++i) {
    const char32_t c = a[i];
    auto [it, fresh] = cursor.try_emplace(c, 0);
    if (fresh) {
      it->second = static_cast<std::size_t>(
          std::lower_bound(positions.begin(), positions.end(), std::pair<char32_t, std::size_t>{c, 0}) -
          positions.begin());
    }
    std::size_t& k = it->second;
    const std::size_t lo = i > window ? i - window : 0;
    while (k < lb && positions[k].first == c && positions[k].second < lo) ++k;
    if (k < lb && positions[k].first == c && positions[k].second <= i + window) {
      matched_b[positions[k].second] = true;
      matches_a.push_back(c);
      ++k;
    }
  }
  const std::size_t m = matches_a.size();
  if (m == 0) return 0.0;

  std::size_t differing = 0;
  for (std::size_t j = 0, k = 0; j < lb; ++j) {
    if (matched_b[j] && b[j] != matches_a[k++]) ++differing;
  }
  const std::size_t t = differing / 2;

  const double md = static_cast<double>(m);
  const double jaro =
      (md / static_cast<double>(la) + md / static_cast<double>(lb) + static_cast<double>(m - t) / md) / 3.0;
  if (!(jaro > 0.7)) return jaro;
  std::size_t prefix = 0;
  while (prefix < 4 && prefix < la && prefix < lb && a[prefix] == b[prefix]) ++prefix;
  return jaro + static_cast<double>(prefix) * 0.1 * (1.0 - jaro);
}

}  // namespace orvel::common
