#include "search/common/debug_text.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "base/text.h"

namespace sorvik {

namespace {

template <typename F>
std::string float_debug_text(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  const F mag = std::fabs(v);
  // Magnitudes of 1e16 or more, or under 1e-4, switch to exponent form. to_chars writes 1e+16 or
  // -1.5e-05, and rebuilding the exponent through stoi drops the plus sign and the leading zeros.
  if (mag >= F(1e16) || mag < F(1e-4)) {
    // Shortest digits, then "e" and the bare exponent: 1e16, -1.5e-5.
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    const auto e = s.find('e');
    std::string mantissa = s.substr(0, e);
    int exponent = std::stoi(s.substr(e + 1));
    return mantissa + "e" + std::to_string(exponent);
  }
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  // The shortest fixed output of a whole number has no point, so 1.0 comes out as 1 and gets .0
  // appended.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// Length of the valid UTF-8 sequence at s[pos], or 0 when it is invalid.
std::size_t utf8_sequence_length(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  std::size_t len;
  char32_t min;
  if (b0 < 0x80) return 1;
  // Lead bytes C0 and C1 are left out because they can only start overlong two-byte forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; min = 0x80; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) { len = 3; min = 0x800; }
  else if (b0 >= 0xF0 && b0 <= 0xF4) { len = 4; min = 0x10000; }
  else return 0;
  if (pos + len > s.size()) return 0;
  // 0x7F >> len keeps the lead byte's payload bits: 5 for two bytes, 4 for three, 3 for four.
  char32_t c = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), values past U+10FFFF and UTF-16
  // surrogates.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return len;
}

bool is_printable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c >= 0x80 && c <= 0x9F) return false;
  if (c == 0xAD) return false;                      // soft hyphen
  if (c >= 0x200B && c <= 0x200F) return false;     // zero-width and direction marks
  if (c >= 0x2028 && c <= 0x202E) return false;     // separators and embeddings
  if (c >= 0x2060 && c <= 0x206F) return false;
  if (c == 0xFEFF) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;     // private use
  // Matches the last two code points of every plane, from U+FFFE and U+FFFF up to U+10FFFE and
  // U+10FFFF. The next check then drops planes 15 and 16 entirely.
  if ((c & 0xFFFE) == 0xFFFE) return false;         // non-characters
  if (c >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t pos = 0;
  char buf[16];
  while (pos < text.size()) {
    const std::size_t len = utf8_sequence_length(text, pos);
    // An invalid byte is escaped by itself and scanning resumes at the next byte, so the input
    // bytes 61 80 62 quote as a\x80b.
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(text[pos]));
      out += buf;
      ++pos;
      continue;
    }
    std::size_t p = pos;
    const char32_t c = orvel::base::decode_utf8(text, p);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_printable(c)) {
          // Printable characters are copied as their original bytes, not re-encoded.
          out.append(text.substr(pos, len));
        } else {
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        }
    }
    pos += len;
  }
  out.push_back('"');
  return out;
}

std::string display_path(std::string_view path) { return orvel::base::to_valid_utf8_lossy(path); }

std::string byte_count_text(std::uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " B";
  static constexpr struct {
    std::uint64_t scale;
    const char* unit;
  } kUnits[] = {{1000000000000000ULL, "PB"}, {1000000000000ULL, "TB"},
                {1000000000ULL, "GB"},       {1000000ULL, "MB"},
                {1000ULL, "KB"}};
  // Units run largest first with decimal scales, so the first one that fits wins: 1500 gives 1.50
  // KB, 999 never reaches the loop, and anything over 1000 PB stays in PB.
  for (const auto& u : kUnits) {
    if (bytes >= u.scale) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.2f %s",
                    static_cast<double>(bytes) / static_cast<double>(u.scale), u.unit);
      return buf;
    }
  }
  return std::to_string(bytes) + " B";
}

std::string datetime_text(std::int64_t unix_nanos) {
  constexpr std::int64_t kNanos = 1000000000;
  std::int64_t secs = unix_nanos / kNanos;
  std::int64_t nanos = unix_nanos % kNanos;
  // Turns truncating division into floor division so the fraction is never negative: -1 ns becomes
  // second -1 plus 999999999 ns, printed as 1969-12-31T23:59:59.999999999Z.
  if (nanos < 0) {
    nanos += kNanos;
    secs -= 1;
  }
  using namespace std::chrono;
  const sys_seconds tp{seconds{secs}};
  const auto day = floor<days>(tp);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{tp - day};
  const int y = static_cast<int>(ymd.year());
  // Years outside 0..9999 answer an empty string instead of a date.
  if (y < 0 || y > 9999) return {};
  char buf[35];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", y,
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()),
                        static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  out.push_back('Z');
  return out;
}

// Both widths share one template, so float values get float's own shortest digits.
std::string f64_debug_text(double v) { return float_debug_text(v); }
std::string f32_debug_text(float v) { return float_debug_text(v); }

}  // namespace sorvik
