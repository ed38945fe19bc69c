// Fuzzes the comparison of post texts: no input may crash it, a score stays
// within [0, 1] and a text scores 1 against itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/testing/fuzz_target.h"
#include "common/src/ast/compare.h"

ORVEL_FUZZ_TARGET(fuzz_compare) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = all.find('\0');
  const std::string_view a = all.substr(0, cut);
  const std::string_view b = cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1);
  const double s = orvel::common::str_similarity(a, b);
  if (!(s >= 0.0 && s <= 1.0)) std::abort();
  if (orvel::common::str_similarity(a, a) != 1.0) std::abort();
  return 0;
}
