// Hierarchical categories ("/electronics/phones").
//
//   encoded := segment (0x00 segment)*      the root is the empty string
//
// A segment holds any bytes but 0x00; slashes and backslashes are ordinary
// there and escaped only in the text form. Facets compare by their encoded
// bytes, so a facet sorts right before its descendants, which are exactly
// the strings that start with it followed by 0x00.
#pragma once

#include <compare>
#include <expected>
#include <string>
#include <string_view>

namespace sorvik {

struct FacetTextError {
  std::string text;  // the rejected text
  // "Failed to parse the facet string: '<text>'"
  std::string display() const;
};

class Facet {
 public:
  static constexpr char kSeparator = '\0';

  Facet() = default;  // the root
  static Facet root() { return Facet(); }
  // requires: a well-formed encoded form (any bytes are, in fact).
  static Facet from_encoded(std::string encoded) { return Facet(std::move(encoded)); }
  // "/a/b" -> a 0x00 b. The text must start with a slash; a backslash
  // escapes the next byte and a trailing one is dropped.
  static std::expected<Facet, FacetTextError> parse_path(std::string_view text);

  const std::string& encoded() const { return encoded_; }
  bool is_root() const { return encoded_.empty(); }
  // The text form: "/" before every segment; a "/" or "\" inside a segment
  // shows as "\/".
  std::string display() const;
  std::string debug() const { return "Facet(" + display() + ")"; }

  friend auto operator<=>(const Facet&, const Facet&) = default;

 private:
  explicit Facet(std::string encoded) : encoded_(std::move(encoded)) {}
  std::string encoded_;
};

}  // namespace sorvik
