// Fuzzes opening a column index section and a 128-bit values body: any
// bytes must open into an index or list whose every lookup stays inside the
// bytes, or answer an error. The first byte picks the reader and the
// format version.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/testing/fuzz_target.h"
#include "search/columnar/column_index.h"
#include "search/columnar/compact_space.h"

namespace {

using namespace sorvik;

void exercise_index(const ColumnIndex& index) {
  // Without an optional index the row count is unknown, so 2^17 rows are probed; every lookup must
  // still answer a range whose end is not below its start.
  std::uint32_t rows = 1 << 17;
  if (index.kind() == ColumnIndex::Kind::Optional) rows = index.as_optional().num_rows();
  // A step of rows / 4096 keeps the probes near 4096 whatever row count the bytes claim; e.g.
  // 1,000,000 rows probe every 244th row.
  const std::uint32_t step = rows < 4096 ? 1 : rows / 4096;
  for (std::uint64_t row = 0; row < rows; row += step) {
    const auto r = static_cast<std::uint32_t>(row);
    const ValueRange range = index.value_row_range(r);
    if (range.end < range.start) std::abort();
    (void)index.value_row_range_for_docs(0, r);
  }
  if (index.kind() == ColumnIndex::Kind::Optional) {
    const OptionalIndex& opt = index.as_optional();
    auto it = opt.iter_rows(0, std::min<std::uint32_t>(opt.num_non_null_rows(), 4096));
    while (auto row = it.next()) {
      // A yielded row may exceed num_rows only within 65,536 beyond max(num_rows, 65,536);
      // anything further out aborts the run as a failure.
      if (*row >= std::max<std::uint64_t>(opt.num_rows(), 65536) + 65536) std::abort();
    }
  }
  if (index.kind() == ColumnIndex::Kind::Multivalued) {
    std::vector<std::uint32_t> values;
    // The 64 ascending values 0, 3, ..., 189 are handed to select_batch_in_place starting at 0.
    for (std::uint32_t v = 0; v < 64; ++v) values.push_back(v * 3);
    index.as_multivalued().select_batch_in_place(0, values);
  }
}

void exercise_values(const ColumnValues<u128>& values) {
  const std::uint32_t n = values.value_count();
  const std::uint32_t step = n < 4096 ? 1 : n / 4096;
  for (std::uint64_t i = 0; i < n; i += step) (void)values.get_val(static_cast<std::uint32_t>(i));
  std::vector<std::uint32_t> hits;
  // The span from smallest to largest value covers every stored value, so this search visits each
  // index in the first 4096.
  values.indexes_with_value_in(values.smallest_value(), values.largest_value(), 0, std::min<std::uint32_t>(n, 4096),
                               hits);
}

}  // namespace

ORVEL_FUZZ_TARGET(fuzz_sorvik_column_index) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  OwnedBytes bytes(std::vector<std::uint8_t>(data + 1, data + size));
  // Bit 0 of the first byte picks the 128-bit values path; otherwise bit 1 picks format version 1
  // over 2; the remaining bytes are the input.
  if (mode & 1) {
    auto body = skip_compact_space_header(bytes);
    if (!body) return 0;
    if (auto values = open_compact_space_values(*body)) exercise_values(**values);
    if (auto codes = open_compact_space_codes(*body)) {
      std::vector<std::uint32_t> hits;
      (*codes)->indexes_with_value_in(0, 1u << 20, 0, std::min<std::uint32_t>((*codes)->value_count(), 4096), hits);
    }
    return 0;
  }
  auto index = open_column_index(bytes, (mode & 2) ? 1 : 2);
  if (index) exercise_index(*index);
  return 0;
}
