/*
 * Reads forum fields whose JSON kind varies into bool, int32 or uint32. Strings are parsed by
 * hand: parse_decimal checks the target's range digit by digit. bool_from_text tries the words
 * true/false, then a 64-bit decimal, then a float, in that order. JSON numbers go straight to
 * bool_from_integer or bool_from_float, and every failure carries one of the fixed texts the
 * header lists.
 */
#include "core/src/models/api/lenient.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

namespace orvel::core::models::api {
namespace {

using base::JsonValue;

constexpr std::string_view kNotBool = "data did not match any variant of untagged enum AnythingOrBool";
constexpr std::string_view kNotInt = "data did not match any variant of untagged enum StringOrInt";

// Outcomes of parse_decimal; each value except kOk maps to an error text in int_parse_text.
enum class IntParse { kOk, kEmpty, kInvalidDigit, kTooLarge, kTooSmall };

std::string_view int_parse_text(IntParse e) {
  switch (e) {
    case IntParse::kEmpty: return "cannot parse integer from empty string";
    case IntParse::kInvalidDigit: return "invalid digit found in string";
    case IntParse::kTooLarge: return "number too large to fit in target type";
    case IntParse::kTooSmall: return "number too small to fit in target type";
    case IntParse::kOk: break;
  }
  // Reached only for kOk, which read_lenient_int never passes because it checks for kOk first.
  return "";
}

// A decimal integer in [lo, hi]: an optional "+" (or "-" when lo < 0), then
// one or more ASCII digits and nothing else. Digits are taken left to
// right, so an overflow before a bad character reports the overflow.
IntParse parse_decimal(std::string_view s, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
  if (s.empty()) return IntParse::kEmpty;
  std::size_t i = 0;
  bool negative = false;
  // A leading "-" counts as a sign only when the range admits negatives, so for u32 (lo = 0) the
  // text "-5" reaches the digit loop and reports kInvalidDigit.
  if (s[0] == '+' || (s[0] == '-' && lo < 0)) {
    negative = s[0] == '-';
    i = 1;
    // A lone sign has no digits and reports an invalid digit, not an empty string.
    if (s.size() == 1) return IntParse::kInvalidDigit;
  }
  // Accumulate towards the sign so that the lowest value needs no negation.
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return IntParse::kInvalidDigit;
    const int d = c - '0';
    if (negative) {
      // For i32 and "-2147483649": before the last digit v = -214748364 and d = 9, and (lo + 9) /
      // 10 truncates towards zero to -214748363, so v is below it and kTooSmall results. With d =
      // 8 both checks pass and v becomes lo exactly.
      if (v < (lo + d) / 10 || v * 10 < lo + d) return IntParse::kTooSmall;
      v = v * 10 - d;
    } else {
      // Mirror of the negative case: for i32 and "2147483648", v = 214748364 exceeds (2147483647 -
      // 8) / 10 = 214748363, so kTooLarge results.
      if (v > (hi - d) / 10 || v * 10 > hi - d) return IntParse::kTooLarge;
      v = v * 10 + d;
    }
  }
  out = v;
  return IntParse::kOk;
}

std::expected<bool, std::string> bool_from_integer(std::int64_t v) {
  if (v == 1) return true;
  if (v == 0) return false;
  return std::unexpected(std::string("The number is neither 1 nor 0"));
}

std::expected<bool, std::string> bool_from_float(double f) {
  // Anything within one epsilon of 1.0 is true. Both 0.0 and -0.0 compare equal to 0.0 and read as
  // false, while any other value, even 1e-300, is an error.
  if (std::fabs(f - 1.0) < std::numeric_limits<double>::epsilon()) return true;
  if (f == 0.0) return false;
  return std::unexpected(std::string("The number is neither 1.0 nor 0.0"));
}

// A float by the standard decimal rules: optional sign, digits with an
// optional point and exponent, or inf / infinity / nan in any case.
bool parse_float_text(std::string_view s, double& out) {
  // Refusing '(' keeps out the nan(...) forms that from_chars would otherwise accept.
  if (s.empty() || s.find('(') != std::string_view::npos) return false;
  std::string_view body = s;
  bool negative = false;
  // from_chars takes no leading '+', so the sign is stripped here and applied at the end; a second
  // sign after it is refused.
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty() || body[0] == '+' || body[0] == '-') return false;
  double v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (r.ptr != body.data() + body.size()) return false;
  // On out of range from_chars leaves v unset, so the exponent's sign picks the result: "1e-400"
  // gives 0.0 and "1e400" gives infinity.
  if (r.ec == std::errc::result_out_of_range) {
    // Too large reads as infinity, too small as zero, as the standard rules say.
    const auto e = body.find_first_of("eE");
    v = (e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-')
            ? 0.0
            : std::numeric_limits<double>::infinity();
  } else if (r.ec != std::errc()) {
    return false;
  }
  out = negative ? -v : v;
  return true;
}

std::expected<bool, std::string> bool_from_text(const std::string& s) {
  // Only texts of length 4 or 5 can spell true or false, so the others skip case folding; "TRUE"
  // reads as true.
  if (s.size() == 4 || s.size() == 5) {
    std::string lower = s;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "true") return true;
    if (lower == "false") return false;
  }
  // Integers use the full int64 range, so "2" parses and then fails bool_from_integer.
  // "99999999999999999999" overflows here, falls to the float reader and ends with the 1.0/0.0
  // error.
  std::int64_t i = 0;
  if (parse_decimal(s, std::numeric_limits<std::int64_t>::min(),
                    std::numeric_limits<std::int64_t>::max(), i) == IntParse::kOk) {
    return bool_from_integer(i);
  }
  double f = 0;
  if (parse_float_text(s, f)) return bool_from_float(f);
  return std::unexpected("Could not parse boolean from a string: " + s);
}

template <typename T>
std::expected<T, std::string> read_lenient_int(const JsonValue& value) {
  // T's limits widened to int64, so one parse_decimal serves both i32 and u32.
  constexpr std::int64_t lo = std::numeric_limits<T>::min();
  constexpr std::int64_t hi = std::numeric_limits<T>::max();
  if (value.is_string()) {
    std::int64_t v = 0;
    const IntParse r = parse_decimal(value.as_string(), lo, hi, v);
    if (r != IntParse::kOk) return std::unexpected(std::string(int_parse_text(r)));
    return static_cast<T>(v);
  }
  // A u64 is taken up to T's maximum and an i64 down to T's minimum. Floats, bools, null and
  // containers fall through to the untagged-enum text.
  if (value.is_u64() && value.as_u64() <= static_cast<std::uint64_t>(hi)) {
    return static_cast<T>(value.as_u64());
  }
  if (value.is_i64() && value.as_i64() >= lo) return static_cast<T>(value.as_i64());
  return std::unexpected(std::string(kNotInt));
}

}  // namespace

std::expected<bool, std::string> read_lenient_bool(const JsonValue& value) {
  switch (value.type()) {
    case base::JsonType::kString: return bool_from_text(value.as_string());
    case base::JsonType::kU64:
      // A u64 above int64's maximum cannot be 1 or 0; it goes through the float check, so 2^63
      // reports "The number is neither 1.0 nor 0.0".
      if (value.as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return bool_from_integer(static_cast<std::int64_t>(value.as_u64()));
      }
      return bool_from_float(static_cast<double>(value.as_u64()));
    case base::JsonType::kI64: return bool_from_integer(value.as_i64());
    case base::JsonType::kF64: return bool_from_float(value.as_f64());
    case base::JsonType::kBool: return value.as_bool();
    default: return std::unexpected(std::string(kNotBool));
  }
}

std::expected<std::int32_t, std::string> read_lenient_i32(const JsonValue& value) {
  return read_lenient_int<std::int32_t>(value);
}

std::expected<std::uint32_t, std::string> read_lenient_u32(const JsonValue& value) {
  return read_lenient_int<std::uint32_t>(value);
}

}  // namespace orvel::core::models::api
