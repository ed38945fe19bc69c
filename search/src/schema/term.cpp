/*
 * Builds and decodes the byte form of a term: one type code byte followed by the value bytes, with
 * the field kept alongside. The factories seed the type byte through the private constructor and
 * then append the value. Fixed-width types go through fixed_width as 8 big-endian bytes, so such a
 * term is 9 bytes long. JSON terms are built in two steps: for_json_path writes the path and its
 * end marker, then the caller appends a leaf, which json_path_bytes, json_value_type and
 * json_value_bytes split apart again. The type byte is always read through checked_type, and debug
 * renders a term through append_value_text.
 */
#include "search/src/schema/term.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/ip_addr.h"
#include "base/panic.h"
#include "base/text.h"
#include "search/common/debug_text.h"
#include "search/src/schema/json_path.h"
#include "search/src/schema/schema.h"

namespace sorvik {

namespace {

constexpr std::string_view kInvalidTypeCode = "The term has an invalid type code";

// Panics rather than returning empty, so every accessor that reads a type byte treats an unknown
// code as a broken invariant.
TermType checked_type(std::uint8_t code) {
  const auto type = term_type_from_code(code);
  if (!type) orvel::base::panic(kInvalidTypeCode);
  return *type;
}

// Reads eight bytes without checking the size; each caller here first checks for exactly eight
// value bytes.
std::uint64_t read_be64(std::span<const std::uint8_t> b) { return read_u64_be(b.data()); }


// Hex prints the raw 64-bit image, so a signed -1 shows as 0xffffffffffffffff. The 32-byte buffer
// holds the longest output: 20 characters for the lowest i64 plus the terminator.
std::string number_text(std::uint64_t bits, bool is_signed, bool hex) {
  char buf[32];
  if (hex) std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(bits));
  else if (is_signed) std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(bits));
  else std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(bits));
  return buf;
}

// Appends the value text of a non-JSON value; nothing for a malformed value.
// False when the text cannot be made at all.
bool append_value_text(TermType type, std::span<const std::uint8_t> v, bool hex, std::string& out) {
  const std::string_view text(reinterpret_cast<const char*>(v.data()), v.size());
  // Fixed-width types are printed only at exactly eight bytes; any other length appends nothing
  // and still counts as success.
  const bool eight = v.size() == 8;
  switch (type) {
    case TermType::Str:
      if (orvel::base::is_valid_utf8(text)) out += debug_quote(text);
      return true;
    case TermType::U64:
      if (eight) out += number_text(read_be64(v), false, hex);
      return true;
    case TermType::I64:
      if (eight) out += number_text(static_cast<std::uint64_t>(u64_to_i64(read_be64(v))), true, hex);
      return true;
    case TermType::F64:
      if (eight) out += f64_debug_text(u64_to_f64(read_be64(v)));
      return true;
    case TermType::Bool:
      if (eight) out += read_be64(v) != 0 ? "true" : "false";
      return true;
    case TermType::Date: {
      if (!eight) return true;
      const std::string date = datetime_text(u64_to_i64(read_be64(v)));
      // Dates are the only failing case: an empty text from datetime_text makes the whole debug
      // text unavailable.
      if (date.empty()) return false;
      out += date;
      return true;
    }
    case TermType::Facet:
      // Invalid UTF-8 in a string or facet value appends nothing.
      if (orvel::base::is_valid_utf8(text)) out += "Facet(" + Facet::from_encoded(std::string(text)).display() + ")";
      return true;
    case TermType::Bytes: {
      // Bytes print as decimal numbers, so the bytes 1 and 255 give "[1, 255]" and an empty value
      // gives "[]".
      out.push_back('[');
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(v[i]);
      }
      out.push_back(']');
      return true;
    }
    case TermType::IpAddr:
      // An address is printed only when the value holds exactly 16 bytes.
      if (v.size() == 16) {
        orvel::base::Ipv6Bytes address;
        std::copy(v.begin(), v.end(), address.begin());
        out += orvel::base::format_ip_addr(address);
      }
      return true;
    case TermType::Json:
      return true;  // a JSON leaf inside a JSON term has no text of its own
  }
  return true;
}

}  // namespace

std::optional<TermType> term_type_from_code(std::uint8_t code) {
  switch (code) {
    // Accepts exactly the ten TermType codes; each enumerator's value is its code character, so
    // the byte casts straight to the enum.
    case 's': case 'u': case 'i': case 'f': case 'o':
    case 'd': case 'h': case 'b': case 'j': case 'p':
      return static_cast<TermType>(code);
    default:
      return std::nullopt;
  }
}

std::string_view term_type_name(TermType type) {
  switch (type) {
    case TermType::Str: return "Str";
    case TermType::U64: return "U64";
    case TermType::I64: return "I64";
    case TermType::F64: return "F64";
    case TermType::Bool: return "Bool";
    case TermType::Date: return "Date";
    case TermType::Facet: return "Facet";
    case TermType::Bytes: return "Bytes";
    case TermType::Json: return "Json";
    case TermType::IpAddr: return "IpAddr";
  }
  // Only a value outside the enumerators reaches here.
  return "";
}

Term Term::fixed_width(Field field, TermType type, std::uint64_t image) {
  Term t(field, type);
  // The type byte plus eight value bytes make the 9-byte length that fixed_width_value checks for.
  append_u64_be(t.bytes_, image);
  return t;
}

Term Term::for_u64(Field field, std::uint64_t value) { return fixed_width(field, TermType::U64, value); }
Term Term::for_i64(Field field, std::int64_t value) {
  // Stored as the image from i64_to_u64 and read back through u64_to_i64.
  return fixed_width(field, TermType::I64, i64_to_u64(value));
}
Term Term::for_f64(Field field, double value) { return fixed_width(field, TermType::F64, f64_to_u64(value)); }
// A boolean becomes the full 8-byte image of 1 or 0, so Bool terms share the fixed-width length.
Term Term::for_bool(Field field, bool value) { return fixed_width(field, TermType::Bool, value ? 1 : 0); }
Term Term::for_date(Field field, DateTime value) {
  return fixed_width(field, TermType::Date, i64_to_u64(value.nanos));
}
Term Term::for_date_seconds(Field field, DateTime value) {
  // Instants within the same second give equal terms after truncation.
  return for_date(field, value.truncated_to_seconds());
}

Term Term::for_facet(Field field, const Facet& facet) {
  Term t(field, TermType::Facet);
  t.bytes_.insert(t.bytes_.end(), facet.encoded().begin(), facet.encoded().end());
  return t;
}

Term Term::for_bytes(Field field, std::span<const std::uint8_t> bytes) {
  Term t(field, TermType::Bytes);
  t.bytes_.insert(t.bytes_.end(), bytes.begin(), bytes.end());
  return t;
}

Term Term::for_ip_addr(Field field, const Ipv6Addr& addr) {
  Term t(field, TermType::IpAddr);
  t.bytes_.insert(t.bytes_.end(), addr.begin(), addr.end());
  return t;
}

Term Term::for_str(Field field, std::string_view text) {
  Term t(field, TermType::Str);
  t.bytes_.insert(t.bytes_.end(), text.begin(), text.end());
  return t;
}

Term Term::for_json_path(Field field, std::string_view path_text, bool expand_dots) {
  JsonPathWriter writer(expand_dots);
  // Pushes each dotted segment in order, and set_end closes the path; the term stays incomplete
  // until a leaf is appended.
  for (const std::string& segment : split_path_text(path_text)) writer.push(segment);
  writer.set_end();
  Term t(field, TermType::Json);
  t.bytes_.insert(t.bytes_.end(), writer.as_str().begin(), writer.as_str().end());
  return t;
}

// The constructor always sets the type byte, so index 0 exists.
TermType Term::value_type() const { return checked_type(bytes_[0]); }

std::optional<std::uint64_t> Term::fixed_width_value(TermType wanted) const {
  // Both type and length must match, so a Bool term is not readable as u64, and a u64 term with
  // extra bytes yields nothing.
  if (value_type() != wanted || bytes_.size() != 9) return std::nullopt;
  return read_be64(serialized_value_bytes());
}

std::optional<std::uint64_t> Term::value_as_u64() const { return fixed_width_value(TermType::U64); }
std::optional<std::int64_t> Term::value_as_i64() const {
  const auto v = fixed_width_value(TermType::I64);
  if (!v) return std::nullopt;
  return u64_to_i64(*v);
}
std::optional<double> Term::value_as_f64() const {
  const auto v = fixed_width_value(TermType::F64);
  if (!v) return std::nullopt;
  return u64_to_f64(*v);
}

void Term::append_type_and_value(TermType type, std::span<const std::uint8_t> value) {
  bytes_.push_back(static_cast<std::uint8_t>(type));
  // Appends to whatever the term holds, so on a for_json_path term this yields path, end byte,
  // leaf type, leaf value.
  append_bytes(value);
}

void Term::append_type_and_str(std::string_view text) {
  append_type_and_value(TermType::Str, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

void Term::append_bytes(std::span<const std::uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

std::optional<std::span<const std::uint8_t>> Term::json_path_bytes() const {
  if (value_type() != TermType::Json) return std::nullopt;
  const auto value = serialized_value_bytes();
  // The first zero byte ends the path: value bytes x, y, 0 followed by a leaf give the two-byte
  // path x, y.
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == 0) return value.first(i);
  }
  return std::nullopt;
}

std::optional<TermType> Term::json_value_type() const {
  const auto path = json_path_bytes();
  if (!path) return std::nullopt;
  // Indexes into bytes_, counting the type byte, the path and the end byte, so a 3-byte path puts
  // the leaf code at index 5. A term ending right after the end byte panics.
  const std::size_t leaf_at = 1 + path->size() + 1;
  if (leaf_at >= bytes_.size()) orvel::base::panic(kInvalidTypeCode);
  return checked_type(bytes_[leaf_at]);
}

std::vector<std::uint8_t> Term::json_value_bytes() const {
  const auto value = serialized_value_bytes();
  if (value_type() != TermType::Json) return {value.begin(), value.end()};
  const auto path = json_path_bytes();
  // Non-JSON terms, and JSON terms without an end byte, return the whole value unchanged.
  if (!path) return {value.begin(), value.end()};
  // Unlike json_value_type, this indexes the value without its type byte, so a 3-byte path gives
  // 4, and the extra one below skips the leaf type code.
  const std::size_t leaf_at = path->size() + 1;  // inside value
  if (leaf_at >= value.size()) orvel::base::panic("a JSON term must carry a leaf after its path");
  return {value.begin() + static_cast<std::ptrdiff_t>(leaf_at) + 1, value.end()};
}

std::optional<std::string> Term::debug(bool hex_numbers) const {
  const TermType type = value_type();
  std::string out = "Term(field=" + std::to_string(field_.id) + ", type=" +
                    std::string(term_type_name(type)) + ", ";
  if (type != TermType::Json) {
    if (!append_value_text(type, serialized_value_bytes(), hex_numbers, out)) return std::nullopt;
  } else if (const auto path = json_path_bytes(); path && 1 + path->size() + 1 < bytes_.size()) {
    std::string path_text(reinterpret_cast<const char*>(path->data()), path->size());
    if (!orvel::base::is_valid_utf8(path_text)) return std::nullopt;
    for (char& c : path_text) {
      // Shows the internal separator as a dot, unlike field_column_name, which keeps the raw path
      // bytes.
      if (c == kJsonPathSeparator) c = '.';
    }
    const TermType leaf = *json_value_type();
    out += "path=" + path_text + ", type=" + std::string(term_type_name(leaf)) + ", ";
    // Skips the end byte and the leaf type code, leaving only the leaf value.
    const auto leaf_value = serialized_value_bytes().subspan(path->size() + 2);
    if (!append_value_text(leaf, leaf_value, hex_numbers, out)) return std::nullopt;
  }
  out.push_back(')');
  return out;
}

std::strong_ordering operator<=>(const Term& a, const Term& b) {
  // Orders by field first, then by the bytes compared unsigned and lexicographically, so within a
  // field the type code groups terms before their values order them.
  if (auto c = a.field_ <=> b.field_; c != 0) return c;
  return a.bytes_ <=> b.bytes_;
}

std::string field_column_name(const Term& term, const Schema& schema) {
  std::string name = schema.get_field_name(term.field());
  if (term.value_type() == TermType::Json) {
    // A JSON term without an end byte keeps the bare field name.
    if (const auto path = term.json_path_bytes()) {
      name.push_back('.');
      name.append(reinterpret_cast<const char*>(path->data()), path->size());
    }
  }
  return name;
}

}  // namespace sorvik
