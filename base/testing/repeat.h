// Long texts for tests: one unit written n times.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvel::base::testing {

inline std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  s.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

}  // namespace orvel::base::testing
