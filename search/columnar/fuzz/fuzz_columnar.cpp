// Fuzzes opening a column store and reading every column: any bytes must
// open and read inside their bounds, or answer an error.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "base/testing/fuzz_target.h"
#include "search/columnar/columnar_reader.h"

namespace {

using namespace sorvik;

// Rows up to a bound, so a huge stored row count cannot stall the run.
constexpr std::uint32_t kMaxRows = 4096;

template <class T>
std::uint64_t read_rows(const Column<T>& column, std::uint32_t num_rows) {
  std::vector<T> values;
  std::uint64_t n = 0;
  // The row loop stops at kMaxRows even when the stored row count is larger.
  for (std::uint32_t row = 0; row < num_rows && row < kMaxRows; ++row) {
    values.clear();
    column.values_for_row(row, values);
    n += values.size();
  }
  // Besides the per-row reads, the last value, up to 4096 trailing values as a range, and a search
  // spanning all values are read, so the values body is probed at its end as well as its start.
  if (column.num_values() > 0) {
    (void)column.values->get_val(column.num_values() - 1);
    const std::uint32_t len = std::min(column.num_values(), kMaxRows);
    // len is at most kMaxRows and at least 1 here, so the range start num_values() - len is never
    // negative.
    auto range = std::make_unique<T[]>(len);
    column.values->values_in_range(column.num_values() - len, std::span<T>(range.get(), len));
    std::vector<std::uint32_t> hits;
    column.values->indexes_with_value_in(column.values->smallest_value(), column.values->largest_value(), 0,
                                         std::min(column.num_values(), kMaxRows), hits);
  }
  return n;
}

std::uint64_t read_terms(const BytesColumn& column, std::uint32_t num_rows) {
  std::uint64_t n = read_rows(column.term_ord_column(), num_rows);
  auto stream = column.dictionary().stream();
  // A column without a dictionary stream contributes only its ordinal rows.
  if (!stream) return n;
  for (std::uint32_t k = 0; k < kMaxRows; ++k) {
    auto more = stream->advance();
    // The walk stops on a read error as well as at the end of the stream, after at most 4096 keys.
    if (!more || !*more) break;
    n += stream->key().size();
  }
  return n;
}

}  // namespace

ORVEL_FUZZ_TARGET(fuzz_sorvik_columnar) {
  auto reader = ColumnarReader::open(OwnedBytes(std::vector<std::uint8_t>(data, data + size)));
  if (!reader) return 0;
  auto columns = reader->iter_columns();
  if (!columns) return 0;
  std::uint64_t n = 0;
  for (const auto& [name, handle] : *columns) {
    (void)reader->read_columns(name);
    // Every column is read once through its u64 view and once more through its typed view.
    if (auto codes = handle.open_as_u64()) n += read_rows(*codes, reader->num_rows());
    auto typed = handle.open();
    if (!typed) continue;
    n += std::visit(
        [&](const auto& column) -> std::uint64_t {
          using C = std::decay_t<decltype(column)>;
          // Byte and string columns also walk their term dictionary.
          if constexpr (std::is_same_v<C, BytesColumn> || std::is_same_v<C, StrColumn>) {
            return read_terms(column, reader->num_rows());
          } else {
            return read_rows(column, reader->num_rows());
          }
        },
        *typed);
  }
  // n & 0 is always 0, so the target returns 0 whatever was read.
  return static_cast<int>(n & 0);
}
