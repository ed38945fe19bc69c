/*
 * Implements the DateCursor steps as reads from text_ at pos_. A step moves pos_ only past what it
 * accepts. utc_offset is the only step that puts pos_ back after reading.
 */
#include "base/date_cursor.h"

#include <cassert>

namespace orvel::base {

std::optional<std::int64_t> DateCursor::number(std::size_t min_digits, std::size_t max_digits) {
  // Eighteen digits stay below 10^18, so value cannot overflow int64.
  assert(min_digits <= max_digits && max_digits <= 18);
  std::int64_t value = 0;
  std::size_t n = 0;
  while (n < max_digits && pos_ + n < text_.size() && text_[pos_ + n] >= '0' && text_[pos_ + n] <= '9') {
    value = value * 10 + (text_[pos_ + n] - '0');
    ++n;
  }
  if (n < min_digits) return std::nullopt;
  pos_ += n;
  return value;
}

std::optional<std::int64_t> DateCursor::fraction_nanos() {
  if (!digit_here()) return std::nullopt;
  std::int64_t nanos = 0;
  // The first digit is worth 10^8 ns, so ".25" gives 250000000. After nine digits scale reaches 0,
  // and any later digits are consumed but add nothing.
  std::int64_t scale = 100000000;
  while (digit_here()) {
    nanos += (text_[pos_] - '0') * scale;
    scale /= 10;
    ++pos_;
  }
  return nanos;
}

std::optional<std::int64_t> DateCursor::utc_offset() {
  if (eat('Z') || eat('z')) return 0;
  const std::size_t start = pos_;
  const bool negative = peek('-');
  if (!eat('+') && !eat('-')) return std::nullopt;
  const auto hours = digits(2);
  const bool colon = hours && eat(':');
  const auto minutes = colon ? digits(2) : std::nullopt;
  if (!minutes || *hours > 23 || *minutes > 59) {
    // Rewinds over the sign and any digits already read, for example "+05" with no colon.
    pos_ = start;
    return std::nullopt;
  }
  const std::int64_t seconds = *hours * 3600 + *minutes * 60;
  return negative ? -seconds : seconds;
}

bool DateCursor::eat(char c) {
  if (!peek(c)) return false;
  ++pos_;
  return true;
}

bool DateCursor::eat_any(std::string_view chars) {
  if (at_end() || chars.find(text_[pos_]) == std::string_view::npos) return false;
  ++pos_;
  return true;
}

bool DateCursor::blanks() {
  const std::size_t start = pos_;
  while (eat_any(" \t\n\r\f\v")) {
  }
  return pos_ > start;
}

}  // namespace orvel::base
