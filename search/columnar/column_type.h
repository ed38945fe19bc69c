// The value types of the column store and the numbers a numerical column
// records.
//
//   ColumnType     I64 0, U64 1, F64 2, Bytes 3, Str 4, Bool 5, IpAddr 6,
//                  DateTime 7: the byte that ends a column's directory key
//   NumericalType  I64 0, U64 1, F64 2: the first three column types
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvik {

enum class ColumnType : std::uint8_t {
  I64 = 0,
  U64 = 1,
  F64 = 2,
  Bytes = 3,
  Str = 4,
  Bool = 5,
  IpAddr = 6,
  DateTime = 7,
};

inline constexpr std::uint8_t column_type_code(ColumnType t) { return static_cast<std::uint8_t>(t); }
// Nothing for a code above 7.
std::optional<ColumnType> column_type_from_code(std::uint8_t code);
std::string_view column_type_name(ColumnType t);  // "I64", ..., "DateTime"

enum class NumericalType : std::uint8_t { I64 = 0, U64 = 1, F64 = 2 };

std::string_view numerical_type_name(NumericalType t);  // "I64", "U64", "F64"
inline constexpr ColumnType to_column_type(NumericalType t) { return static_cast<ColumnType>(t); }

struct NumericalValue {
  NumericalType type = NumericalType::I64;
  union {
    std::int64_t i64;
    std::uint64_t u64;
    double f64;
  };

  NumericalValue() : i64(0) {}
  static NumericalValue from_i64(std::int64_t v) {
    NumericalValue n;
    n.type = NumericalType::I64;
    n.i64 = v;
    return n;
  }
  static NumericalValue from_u64(std::uint64_t v) {
    NumericalValue n;
    n.type = NumericalType::U64;
    n.u64 = v;
    return n;
  }
  static NumericalValue from_f64(double v) {
    NumericalValue n;
    n.type = NumericalType::F64;
    n.f64 = v;
    return n;
  }

  // A number read from query text: a signed integer, else an unsigned one,
  // else a decimal floating-point number (whole ones within range become
  // integers); nothing for any other text.
  static std::optional<NumericalValue> from_text(std::string_view text);

  // "I64(-3)", "U64(5)", "F64(2.5)".
  std::string debug() const;

  friend bool operator==(const NumericalValue& a, const NumericalValue& b);
};

}  // namespace sorvik
