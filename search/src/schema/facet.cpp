/*
 * Converts a facet between its slash text form and its 0x00-separated encoded form: parse_path
 * copies the text in runs that end at each slash or backslash, and display rebuilds the slashes
 * from the separators.
 */
#include "search/src/schema/facet.h"

namespace sorvik {

std::string FacetTextError::display() const {
  return "Failed to parse the facet string: '" + text + "'";
}

std::expected<Facet, FacetTextError> Facet::parse_path(std::string_view text) {
  if (text.empty() || text.front() != '/') return std::unexpected(FacetTextError{std::string(text)});
  std::string encoded;
  encoded.reserve(text.size());
  // Start of the run not copied yet. A run is flushed at each slash or backslash, so an escaped
  // byte begins the next run: "/a\/b" gives the single segment "a/b".
  std::size_t pending = 1;
  bool escaped = false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (escaped) {
      escaped = false;
    } else if (c == '/') {
      encoded.append(text.substr(pending, i - pending));
      encoded.push_back(kSeparator);
      pending = i + 1;
    } else if (c == '\\') {
      encoded.append(text.substr(pending, i - pending));
      pending = i + 1;
      escaped = true;
    }
  }
  // A trailing backslash leaves pending at the end, so nothing is added; "/" alone yields the
  // root.
  if (pending < text.size()) encoded.append(text.substr(pending));
  return Facet(std::move(encoded));
}

std::string Facet::display() const {
  std::string out;
  out.reserve(encoded_.size() + 8);
  out.push_back('/');
  for (const char c : encoded_) {
    if (c == kSeparator) {
      out.push_back('/');
    } else {
      // Both become backslash-slash: the display form is for people and
      // does not read back a segment that holds a backslash.
      if (c == '/' || c == '\\') out += "\\/";
      else out.push_back(c);
    }
  }
  return out;
}

}  // namespace sorvik
