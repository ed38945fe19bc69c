// Our own parser of regular-expression syntax, for the regex automaton.
//
// Dialect (UTF-8 text, matched by Unicode scalar value):
//   alternation  a|b        concatenation  ab       groups  (a) (?:a) (?P<n>a) (?<n>a)
//   flags        (?ims-ims) and (?ims-ims:a): i case-insensitive (simple case
//                folding), m ^ and $ at line ends, s . also matches \n
//   repetition   * + ? {n} {n,} {n,m}, each optionally followed by ? (lazy);
//                counts at most 1000
//   atoms        literal characters, . (any scalar value but \n), ^ $ \A \z \b \B
//   escapes      \\ and \ before any punctuation, \a \f \t \n \r \v, \xHH,
//                \x{H..}, \d \D \s \S \w \W (Unicode digits, white space and
//                word characters), \pL \p{Name} \PL \P{Name} (Unicode general
//                categories, scripts and binary properties)
//   classes      [abc] [^abc] [a-z] with escapes, \d-style and \p-style
//                classes and [:alpha:]-style ASCII classes inside
//
// The tree it gives never holds an empty class or an empty alternation.
// Nesting deeper than kRegexNestLimit is an error, so the recursion over the
// pattern is bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvik {

inline constexpr std::size_t kRegexNestLimit = 250;
inline constexpr std::uint32_t kRegexMaxRepeat = 1000;

// Sorted, non-overlapping, non-adjacent ranges of scalar values.
using UnicodeRanges = std::vector<std::pair<char32_t, char32_t>>;

enum class RegexAssertion : std::uint8_t {
  StartText,
  EndText,
  StartLine,
  EndLine,
  WordBoundary,
  NotWordBoundary,
};

struct RegexNode {
  enum class Kind : std::uint8_t { Empty, Literal, Class, Assertion, Repetition, Group, Concat, Alternation };
  Kind kind = Kind::Empty;
  std::string literal;          // Literal: UTF-8 bytes
  UnicodeRanges ranges;         // Class
  RegexAssertion assertion{};   // Assertion
  std::uint32_t min = 0;        // Repetition
  std::optional<std::uint32_t> max;
  bool greedy = true;
  std::vector<RegexNode> children;  // one for Repetition and Group

  static RegexNode empty() { return {}; }
};

struct RegexSyntaxError {
  std::string message;
  std::size_t offset = 0;  // byte offset into the pattern
};

std::expected<RegexNode, RegexSyntaxError> parse_regex(std::string_view pattern);

}  // namespace sorvik
