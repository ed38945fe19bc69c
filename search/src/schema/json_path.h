// Paths inside the values of JSON object fields.
//
//   path      := segment (0x01 segment)*          segments as raw UTF-8
//   json term := 'j' path 0x00 leaf_type leaf_value
//   column    := field_name 0x01 path            no end-of-path byte
//
// Segments are not escaped: a key holding 0x01 reads back as two segments.
// 0x00 and 0x01 being the smallest bytes, the leaves of a path sort before
// those of its sub-paths, and one path's leaves of one type form a run.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/src/schema/term.h"

namespace sorvik {

inline constexpr char kJsonPathSeparator = '\x01';
inline constexpr char kJsonEndOfPath = '\0';

// Builds path bytes while a nested object is walked; one buffer for a
// whole document.
class JsonPathWriter {
 public:
  explicit JsonPathWriter(bool expand_dots = false) : expand_dots_(expand_dots) {}
  void set_expand_dots(bool on) { expand_dots_ = on; }

  // Appends a segment; with expand dots on, its full stops become separators.
  void push(std::string_view segment);
  // Drops the segment pushed last; nothing with no segment pushed.
  void pop();
  void clear();
  // The path bytes so far.
  std::string_view as_str() const { return path_; }
  // Appends the end-of-path byte.
  void set_end() { path_.push_back(kJsonEndOfPath); }

 private:
  std::string path_;
  std::vector<std::size_t> starts_;
  bool expand_dots_;
};

// "a.b" -> [a, b]; "\" escapes the next character; always one segment at least.
std::vector<std::string> split_path_text(std::string_view text);

// The column name of a JSON sub-path: the field name (its full stops kept),
// then the segments of the path text.
std::string json_column_name(std::string_view field_name, std::string_view path_text,
                             bool expand_dots);

// The path term completed with a leaf read from query text: an RFC 3339
// date (to whole seconds when truncate_dates), a number (i64, u64, f64) or
// exactly "true"/"false". Nothing when the text is none of these.
// requires: a JSON path term with no leaf yet (panics otherwise).
std::optional<Term> json_term_from_text(const Term& path_term, std::string_view text,
                                        bool truncate_dates);

}  // namespace sorvik
