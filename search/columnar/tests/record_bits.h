// The random column models of the tests keep every number as its u64 bit
// pattern; this records one such value through the writer call its column
// type takes.
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>

#include "search/columnar/columnar_writer.h"

namespace sorvik::testing {

inline void record_number_bits(ColumnarWriter& writer, std::uint32_t row, std::string_view name, ColumnType type,
                               std::uint64_t bits) {
  switch (type) {
    case ColumnType::I64: writer.record_numerical(row, name, NumericalValue::from_i64(static_cast<std::int64_t>(bits))); break;
    case ColumnType::U64: writer.record_numerical(row, name, NumericalValue::from_u64(bits)); break;
    case ColumnType::F64: writer.record_numerical(row, name, NumericalValue::from_f64(std::bit_cast<double>(bits))); break;
    case ColumnType::Bool: writer.record_bool(row, name, bits != 0); break;
    case ColumnType::DateTime: writer.record_datetime(row, name, static_cast<std::int64_t>(bits)); break;
    default: break;
  }
}

}  // namespace sorvik::testing
