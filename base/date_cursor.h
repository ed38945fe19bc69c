// A cursor over the text of a date or a time. Every reader of a date form
// the system meets (the forum's times, the stored times, RFC 3339 in the
// index and in logs) spells its grammar as a sequence of these steps and
// checks the ranges itself.
//
// A step that fails consumes nothing, so a reader may try another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvel::base {

class DateCursor {
 public:
  explicit DateCursor(std::string_view text) : text_(text) {}

  // As many ASCII digits as there are, up to max_digits, as a number;
  // nothing when fewer than min_digits are there.
  // requires: min_digits <= max_digits <= 18
  std::optional<std::int64_t> number(std::size_t min_digits, std::size_t max_digits);
  // Exactly n digits.
  std::optional<std::int64_t> digits(std::size_t n) { return number(n, n); }

  // The digits of a fraction (after its point) as nanoseconds; digits past
  // the ninth count for nothing. Nothing when no digit is there.
  std::optional<std::int64_t> fraction_nanos();

  // An RFC 3339 offset as seconds east of UTC: "Z", "z", or "+hh:mm" /
  // "-hh:mm" with hh <= 23 and mm <= 59.
  std::optional<std::int64_t> utc_offset();

  bool eat(char c);
  // One character of `chars`.
  bool eat_any(std::string_view chars);
  // A run of ASCII white space, at least one character long.
  bool blanks();

  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool digit_here() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
  bool at_end() const { return pos_ == text_.size(); }
  // What is left to read.
  std::string_view rest() const { return text_.substr(pos_); }
  // Steps over n characters of rest().
  // requires: n <= rest().size()
  void advance(std::size_t n) { pos_ += n; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace orvel::base
