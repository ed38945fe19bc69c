/*
 * Checks jaro_winkler two ways: against hand-worked values, and against a direct, quadratic
 * reference on seeded random strings. In the reference, each code point of `a` takes the first
 * unmatched equal code point of `b` inside the window. Half the matched pairs that differ in order
 * count as transpositions. The prefix bonus applies only above 0.7.
 */
#include "common/src/util/similarity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace orvel::common {
namespace {

// The textbook form: every code point of `a` scans its whole window in `b`.
double reference_jaro_winkler(std::u32string_view a, std::u32string_view b) {
  if (a == b) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  const long la = static_cast<long>(a.size()), lb = static_cast<long>(b.size());
  // The window is half the longer length minus one, never negative: for "ab" and "ba" it is 0, so
  // only equal positions can match.
  const long window = std::max(0L, std::max(la, lb) / 2 - 1);
  std::vector<bool> ma(a.size()), mb(b.size());
  long m = 0;
  for (long i = 0; i < la; ++i) {
    for (long j = std::max(0L, i - window); j <= std::min(lb - 1, i + window); ++j) {
      if (!mb[j] && a[i] == b[j]) {
        ma[i] = mb[j] = true;
        ++m;
        break;
      }
    }
  }
  if (m == 0) return 0.0;
  // Walks both match lists in order. For MARTHA/MARHTA the pairs T/H and H/T differ, so t = 1 and
  // jaro = (1 + 1 + 5/6) / 3 = 0.9444.
  long differing = 0;
  for (long i = 0, j = 0; i < la; ++i) {
    if (!ma[i]) continue;
    while (!mb[j]) ++j;
    if (a[i] != b[j++]) ++differing;
  }
  const long t = differing / 2;
  const double jaro = (double(m) / la + double(m) / lb + double(m - t) / m) / 3.0;
  if (!(jaro > 0.7)) return jaro;
  long l = 0;
  while (l < 4 && l < la && l < lb && a[l] == b[l]) ++l;
  // With prefix 3 on MARTHA: 0.9444 + 0.3 × 0.0556 = 0.9611.
  return jaro + l * 0.1 * (1.0 - jaro);
}

TEST(JaroWinkler, known_values) {
  const struct {
    const char32_t* a;
    const char32_t* b;
    double want;
  } cases[] = {
      {U"MARTHA", U"MARHTA", 0.9611},  // jaro 0.9444, prefix 3
      {U"DWAYNE", U"DUANE", 0.8400},
      {U"DIXON", U"DICKSONX", 0.8133},
      {U"中文测试", U"中文测验", 0.8833},  // code points, not bytes
      {U"abc", U"xyz", 0.0},
      {U"", U"a", 0.0},
      {U"a", U"", 0.0},
      {U"", U"", 1.0},
      {U"same", U"same", 1.0},
      {U"ab", U"ba", 0.0},  // window 0: nothing lines up
      {U"a", U"a b", 0.8000},    // jaro 0.7778, prefix 1
      {U"ab", U"axyz", 0.5833},  // jaro not above 0.7: the prefix adds nothing
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(jaro_winkler(c.a, c.b), c.want, 5e-5) << std::u32string_view(c.a).size();
  }
}

TEST(JaroWinkler, agrees_with_the_textbook_search) {
  // A fixed seed keeps every run's 3000 pairs identical, so a failure reproduces.
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    // Alphabets of two to six letters make repeated and transposed characters common.
    const int alphabet = 2 + round % 5;
    auto random_text = [&] {
      // Lengths run from 0 to 39, so empty strings are covered.
      std::u32string s(rng() % 40, U'a');
      for (auto& c : s) c = U'a' + static_cast<char32_t>(rng() % alphabet);
      return s;
    };
    const std::u32string a = random_text(), b = random_text();
    ASSERT_DOUBLE_EQ(jaro_winkler(a, b), reference_jaro_winkler(a, b))
        << std::string(a.begin(), a.end()) << " / " << std::string(b.begin(), b.end());
  }
}

}  // namespace
}  // namespace orvel::common
