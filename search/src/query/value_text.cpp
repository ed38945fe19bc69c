/*
 * Turns the value texts of a query into typed values, and each parser must consume the whole text
 * or fail. Both integer parsers share one template that strips a sign and adds up digits with
 * overflow checks. The float parser strips its own sign, matches the named values, checks the
 * decimal grammar with is_decimal, and only then hands the text to from_chars, applying the sign
 * last. Addresses go through inet_pton, trying IPv4 first.
 */
#include "search/src/query/value_text.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>

namespace sorvik {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only a is lowered, so b must already be lowercase, as every literal passed here is.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

// Digits read in order: the first fault met is the one reported, so an
// overflow before a stray character wins over it.
template <typename T>
std::expected<T, ParseIntError> parse_integer(std::string_view text, bool allow_minus) {
  using K = ParseIntError::Kind;
  if (text.empty()) return std::unexpected(ParseIntError{K::Empty});
  bool negative = false;
  // A lone sign has no digits. For u64 a minus is never stripped, so "-5" keeps it and fails as a
  // stray character in the loop.
  if ((text[0] == '+' || text[0] == '-') && text.size() == 1) return std::unexpected(ParseIntError{K::InvalidDigit});
  if (text[0] == '+') {
    text.remove_prefix(1);
  } else if (text[0] == '-' && allow_minus) {
    negative = true;
    text.remove_prefix(1);
  }
  T value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::unexpected(ParseIntError{K::InvalidDigit});
    const T digit = static_cast<T>(c - '0');
    T next{};
    // A negative value is built by subtracting each digit, so "-9223372036854775808" reaches the
    // int64 minimum without ever holding its positive magnitude, which does not fit.
    if (__builtin_mul_overflow(value, T{10}, &next) ||
        (negative ? __builtin_sub_overflow(next, digit, &next) : __builtin_add_overflow(next, digit, &next))) {
      return std::unexpected(ParseIntError{negative ? K::NegOverflow : K::PosOverflow});
    }
    value = next;
  }
  return value;
}

bool is_decimal(std::string_view s) {
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  }
  // Digits before and after the point count together, so ".5" and "5." pass and a lone "." does
  // not. A second sign fails, since the caller has already taken one.
  if (mantissa_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exponent_digits;
    // An "e" with no digits after it, as in "1e" or "1e+", rejects the whole text.
    if (exponent_digits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

std::expected<std::uint64_t, ParseIntError> parse_u64_text(std::string_view text) {
  return parse_integer<std::uint64_t>(text, false);
}

std::expected<std::int64_t, ParseIntError> parse_i64_text(std::string_view text) {
  return parse_integer<std::int64_t>(text, true);
}

std::expected<double, ParseFloatError> parse_f64_text(std::string_view text) {
  if (text.empty()) return std::unexpected(ParseFloatError{ParseFloatError::Kind::Empty});
  const bool negative = text[0] == '-';
  std::string_view rest = text;
  if (text[0] == '+' || text[0] == '-') rest.remove_prefix(1);
  double value = 0;
  // The sign has already been removed, so "-inf" and "+NaN" pass. It is applied only at the end,
  // so "-0" gives negative zero.
  if (equals_ignoring_case(rest, "inf") || equals_ignoring_case(rest, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (equals_ignoring_case(rest, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else if (is_decimal(rest)) {
    // from_chars takes no leading "+", which is why the sign was stripped above. The ptr check
    // below still demands that it consumed the whole text.
    const auto r = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (r.ec == std::errc::result_out_of_range) {
      // Beyond the range (or below the smallest subnormal): the correctly
      // rounded value is an infinity or zero, which strtod gives.
      value = std::strtod(std::string(rest).c_str(), nullptr);
    } else if (r.ec != std::errc() || r.ptr != rest.data() + rest.size()) {
      return std::unexpected(ParseFloatError{ParseFloatError::Kind::Invalid});
    }
  } else {
    return std::unexpected(ParseFloatError{ParseFloatError::Kind::Invalid});
  }
  return negative ? -value : value;
}

std::expected<bool, ParseBoolError> parse_bool_text(std::string_view text) {
  // Exact lowercase only, so "True" is rejected.
  if (text == "true") return true;
  if (text == "false") return false;
  return std::unexpected(ParseBoolError{});
}

std::optional<Ipv6Addr> parse_ip_text(std::string_view text) {
  // inet_pton reads up to a NUL: a text holding one is no address.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // inet_pton needs a NUL-terminated copy.
  const std::string z(text);
  Ipv6Addr out{};
  in_addr v4{};
  if (::inet_pton(AF_INET, z.c_str(), &v4) == 1) {
    // out starts all zero, so bytes 0 to 9 stay 0 and bytes 10 and 11 become 0xFF, giving the
    // IPv4-mapped form. s_addr is in network order, so its bytes copy straight across as a, b, c,
    // d.
    out[10] = 0xFF;
    out[11] = 0xFF;
    const auto* b = reinterpret_cast<const std::uint8_t*>(&v4.s_addr);
    for (int i = 0; i < 4; ++i) out[12 + i] = b[i];
    return out;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, z.c_str(), &v6) == 1) {
    for (int i = 0; i < 16; ++i) out[i] = v6.s6_addr[i];
    return out;
  }
  return std::nullopt;
}

}  // namespace sorvik
