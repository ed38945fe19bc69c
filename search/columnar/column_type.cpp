/*
 * Turns type codes into column types and names, and reads query text into a NumericalValue: a
 * signed integer first, then an unsigned one, then a double, with whole doubles inside an integer
 * range folded back into integers. Each text parser accepts only the whole input, so any trailing
 * byte rejects it. Two numbers are equal only if their types match first, so I64(5) and U64(5)
 * differ.
 */
#include "search/columnar/column_type.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace sorvik {

std::optional<ColumnType> column_type_from_code(std::uint8_t code) {
  // Codes 0 to 7 are the enumerators in order, so the cast needs no table.
  if (code > 7) return std::nullopt;
  return static_cast<ColumnType>(code);
}

std::string_view column_type_name(ColumnType t) {
  switch (t) {
    case ColumnType::I64: return "I64";
    case ColumnType::U64: return "U64";
    case ColumnType::F64: return "F64";
    case ColumnType::Bytes: return "Bytes";
    case ColumnType::Str: return "Str";
    case ColumnType::Bool: return "Bool";
    case ColumnType::IpAddr: return "IpAddr";
    case ColumnType::DateTime: return "DateTime";
  }
  return "?";
}

std::string_view numerical_type_name(NumericalType t) { return column_type_name(to_column_type(t)); }

namespace {

std::string f64_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  // to_chars without a format gives the shortest text that reads back to the same double. A whole
  // value such as 2 prints as "2", so ".0" is added below to keep it reading as a float.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// Digits only after an optional sign; the sign is handled by the caller.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

template <class T>
std::optional<T> parse_integer(std::string_view text) {
  T v{};
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// Only a is folded to lower case, so b must already be lower case, as every caller's literal is.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// A decimal floating-point text: sign, digits with an optional fraction
// and exponent, or the words for infinity and not-a-number in any case.
std::optional<double> parse_float(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equals_ignore_case(body, "inf") || equals_ignore_case(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equals_ignore_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // from_chars would take hexadecimal-free general syntax but also "inf";
  // check the shape first: digits, optional '.', digits, optional exponent.
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
  }
  // A lone "." or an empty body has no mantissa digit and is rejected; "-.5" passes with one
  // digit.
  if (mantissa_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    const std::size_t exp_start = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
    // An exponent needs a digit, so "1e" and "1e+" are rejected.
    if (i == exp_start) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  // Out-of-range magnitudes parse to infinity or zero, as the value says.
  if (r.ec == std::errc::result_out_of_range) {
    // On out-of-range, from_chars leaves v as it was, so strtod, given the same checked text,
    // supplies the overflowed or underflowed value.
    v = std::strtod(std::string(body).c_str(), nullptr);
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  // The sign was stripped before parsing and is put back here, so "-0.0" yields negative zero.
  return negative ? -v : v;
}

}  // namespace

std::optional<NumericalValue> NumericalValue::from_text(std::string_view text) {
  {
    std::string_view digits = text;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    if (all_digits(digits) || (!text.empty() && text[0] == '-' && all_digits(text.substr(1)))) {
      // from_chars for integers takes a leading '-' but not '+', so the '+' is dropped before
      // parsing.
      std::string_view signed_text = text[0] == '+' ? text.substr(1) : text;
      if (auto v = parse_integer<std::int64_t>(signed_text)) return from_i64(*v);
      // This runs only when i64 overflows. A negative text never fits u64, so only the unsigned
      // digits are tried; for example, "18446744073709551615" becomes U64.
      if (all_digits(digits)) {
        if (auto v = parse_integer<std::uint64_t>(digits)) return from_u64(*v);
      }
    }
  }
  // Integer text too large for both types also lands here: "99999999999999999999" parses as 1e20,
  // which is above 2^64, so it stays F64.
  const auto f = parse_float(text);
  if (!f) return std::nullopt;
  const double x = *f;
  if (std::isfinite(x) && std::trunc(x) == x) {
    constexpr double k2p63 = 9223372036854775808.0;
    constexpr double k2p64 = 18446744073709551616.0;
    // Both limits are exact doubles, so these comparisons are exact; -2^63 casts to the smallest
    // i64.
    if (std::fabs(x) <= k2p63) {
      // Saturating: 2^63 itself becomes the largest i64.
      if (x >= k2p63) return from_i64(std::numeric_limits<std::int64_t>::max());
      return from_i64(static_cast<std::int64_t>(x));
    }
    // Whole values above 2^63 up to 2^64 become U64; negative ones below -2^63 fall through to
    // F64.
    if (x >= 0 && x <= k2p64) {
      if (x >= k2p64) return from_u64(std::numeric_limits<std::uint64_t>::max());
      return from_u64(static_cast<std::uint64_t>(x));
    }
  }
  return from_f64(x);
}

std::string NumericalValue::debug() const {
  switch (type) {
    case NumericalType::I64: return "I64(" + std::to_string(i64) + ")";
    case NumericalType::U64: return "U64(" + std::to_string(u64) + ")";
    case NumericalType::F64: return "F64(" + f64_text(f64) + ")";
  }
  return "?";
}

bool operator==(const NumericalValue& a, const NumericalValue& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case NumericalType::I64: return a.i64 == b.i64;
    case NumericalType::U64: return a.u64 == b.u64;
    // Doubles compare by bit pattern: a NaN equals itself when its bits match, and 0.0 differs
    // from -0.0.
    case NumericalType::F64: return std::bit_cast<std::uint64_t>(a.f64) == std::bit_cast<std::uint64_t>(b.f64);
  }
  return false;
}

}  // namespace sorvik
