// Fuzzes the comparison of post texts: no input may crash it, a score stays
// within [0, 1] and a text scores 1 against itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/src/ast/compare.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = all.find('\0');
  const std::string_view a = all.substr(0, cut);
  const std::string_view b = cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1);
  const double s = orvel::common::str_similarity(a, b);
  if (!(s >= 0.0 && s <= 1.0)) std::abort();
  if (orvel::common::str_similarity(a, a) != 1.0) std::abort();
  return 0;
}
