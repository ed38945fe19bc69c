/*
 * Builds JSON path bytes and completes JSON terms. JsonPathWriter keeps one path buffer plus a
 * stack of the offsets where each segment began, so pop can truncate back to one of them;
 * json_column_name feeds the segments from split_path_text through such a writer.
 * json_term_from_text tries date, signed, unsigned, floating and boolean readings of the text in
 * that order, and the first reading that fits sets the leaf type.
 */
#include "search/src/schema/json_path.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/panic.h"
#include "search/common/coding.h"

namespace sorvik {

namespace {

// Succeeds only when the whole text is a number in range for T; from_chars takes no leading plus
// or white space.
template <typename T>
std::optional<T> parse_integer(std::string_view text) {
  T value{};
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_double(std::string_view text) {
  // A single leading plus is allowed; a sign after it is not.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  // Also rejects a bare "+".
  if (text.empty()) return std::nullopt;
  double value{};
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

void append_be64(Term& term, TermType type, std::uint64_t image) {
  std::uint8_t b[8];
  put_u64_be(b, image);
  term.append_type_and_value(type, b);
}

}  // namespace

void JsonPathWriter::push(std::string_view segment) {
  // The start is recorded before the separator, so pop removes the separator as well.
  const std::size_t start = path_.size();
  const bool first = starts_.empty();
  starts_.push_back(start);
  if (!first) path_.push_back(kJsonPathSeparator);
  path_.append(segment);
  // Only this segment's bytes are scanned; earlier segments keep their full stops.
  if (expand_dots_) {
    for (std::size_t i = start; i < path_.size(); ++i) {
      if (path_[i] == '.') path_[i] = kJsonPathSeparator;
    }
  }
}

void JsonPathWriter::pop() {
  if (starts_.empty()) return;
  const std::size_t start = starts_.back();
  starts_.pop_back();
  // Popping the last segment also drops an end-of-path byte set after it.
  if (start < path_.size()) path_.resize(start);
}

void JsonPathWriter::clear() {
  path_.clear();
  starts_.clear();
}

// A full stop ends a segment and a backslash makes the next byte literal: "a\.b." gives ["a.b",
// ""], empty text gives [""], and a trailing backslash is dropped.
std::vector<std::string> split_path_text(std::string_view text) {
  std::vector<std::string> segments;
  std::string current;
  bool escaped = false;
  for (const char c : text) {
    if (escaped) {
      current.push_back(c);
      escaped = false;
    } else if (c == '.') {
      segments.push_back(std::move(current));
      current.clear();
    } else if (c == '\\') {
      escaped = true;
    } else {
      current.push_back(c);
    }
  }
  segments.push_back(std::move(current));
  return segments;
}

std::string json_column_name(std::string_view field_name, std::string_view path_text, bool expand_dots) {
  // The field name is pushed with expansion off so its own full stops stay; the setting then
  // applies only to the path segments.
  JsonPathWriter writer(false);
  writer.push(field_name);
  writer.set_expand_dots(expand_dots);
  for (const std::string& segment : split_path_text(path_text)) writer.push(segment);
  return std::string(writer.as_str());
}

std::optional<Term> json_term_from_text(const Term& path_term, std::string_view text, bool truncate_dates) {
  if (path_term.value_type() != TermType::Json) {
    orvel::base::panic("expecting a Term with a json type and json path");
  }
  const auto path = path_term.json_path_bytes();
  // A term with no leaf is 'j', the path and 0x00, hence the two extra bytes.
  if (!path || path->size() + 2 != path_term.as_bytes().size()) {
    orvel::base::panic("JSON value bytes should be empty");
  }
  Term term = path_term;
  if (const auto date = parse_rfc3339(text)) {
    const DateTime value = truncate_dates ? date->truncated_to_seconds() : *date;
    append_be64(term, TermType::Date, i64_to_u64(value.nanos));
    return term;
  }
  // Signed is tried before unsigned, so any value in i64 range becomes an I64 term.
  if (const auto i = parse_integer<std::int64_t>(text)) {
    append_be64(term, TermType::I64, i64_to_u64(*i));
    return term;
  }
  std::string_view unsigned_text = text;
  if (!unsigned_text.empty() && unsigned_text.front() == '+') unsigned_text.remove_prefix(1);
  // One leading plus is allowed here because from_chars rejects it. Values below 2^63 still become
  // I64, so "+5" and "5" give the same term, while "18446744073709551615" gives U64.
  if (const auto u = unsigned_text.empty() || unsigned_text.front() == '+' || unsigned_text.front() == '-'
                         ? std::nullopt
                         : parse_integer<std::uint64_t>(unsigned_text)) {
    if (*u < (std::uint64_t{1} << 63)) append_be64(term, TermType::I64, i64_to_u64(static_cast<std::int64_t>(*u)));
    else append_be64(term, TermType::U64, *u);
    return term;
  }
  if (const auto d = parse_double(text)) {
    const double v = *d;
    constexpr double kTwo63 = 9223372036854775808.0;
    constexpr double kTwo64 = 18446744073709551616.0;
    // Integral doubles take an integer type where one fits: "1e3" gives I64 1000, "1e19" gives
    // U64, and "-1e19" and "1.5" stay F64.
    if (!std::isfinite(v) || v != std::trunc(v)) {
      append_be64(term, TermType::F64, f64_to_u64(v));
    } else if (std::fabs(v) <= kTwo63) {
      // 2^63 itself does not fit in i64 and clamps to the i64 maximum; -2^63 converts exactly. In
      // the same way, 2^64 clamps to the u64 maximum below.
      const std::int64_t i = v >= kTwo63 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(v);
      append_be64(term, TermType::I64, i64_to_u64(i));
    } else if (v < 0) {
      append_be64(term, TermType::F64, f64_to_u64(v));
    } else if (v <= kTwo64) {
      const std::uint64_t u = v >= kTwo64 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(v);
      append_be64(term, TermType::U64, u);
    } else {
      append_be64(term, TermType::F64, f64_to_u64(v));
    }
    return term;
  }
  // Only these exact lower-case spellings match; "True" yields nothing.
  if (text == "true" || text == "false") {
    append_be64(term, TermType::Bool, text == "true" ? 1 : 0);
    return term;
  }
  return std::nullopt;
}

}  // namespace sorvik
