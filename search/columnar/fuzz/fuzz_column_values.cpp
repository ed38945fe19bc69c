// Fuzzes opening a values section: any bytes must open into a list whose
// every value reads inside the bytes, or answer an error.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/testing/fuzz_target.h"
#include "search/columnar/u64_codecs.h"

ORVEL_FUZZ_TARGET(fuzz_sorvik_column_values) {
  using namespace sorvik;
  auto col = load_u64_column_values(OwnedBytes(std::vector<std::uint8_t>(data, data + size)));
  if (!col) return 0;
  const std::uint32_t n = (*col)->value_count();
  std::uint64_t sum = 0;
  // Whole columns up to a bound, then a sample, so a huge stored count
  // cannot stall the run.
  const std::uint32_t step = n < 4096 ? 1 : n / 4096;
  for (std::uint64_t i = 0; i < n; i += step) sum += (*col)->get_val(static_cast<std::uint32_t>(i));
  if (n > 0) sum += (*col)->get_val(n - 1);
  std::vector<std::uint32_t> hits;
  (*col)->indexes_with_value_in(sum & 0xFFFF, sum, 0, n < 4096 ? n : 4096, hits);
  return static_cast<int>(sum & 0);
}
