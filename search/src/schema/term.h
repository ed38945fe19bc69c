// One value of one field, in the form the index looks it up.
//
//   term bytes := type:u8 value
//   type       := 's' | 'u' | 'i' | 'f' | 'o' | 'd' | 'h' | 'b' | 'j' | 'p'
//   value      := the value bytes of the type:
//     s  UTF-8 text, no length or terminator        b  the bytes
//     u  u64 big-endian                              h  encoded facet
//     i  i64 with the sign bit flipped, big-endian   p  16 bytes IPv6, network order
//     d  i64 nanoseconds, as i                       j  path 0x00 type value (JSON leaf)
//     o  0 or 1 as u64 big-endian
//     f  f64 bits: sign clear -> bits ^ 2^63, sign set -> ~bits; big-endian
//
// The field number travels beside the bytes. Unsigned byte order of the
// value bytes is the natural order of the values of one type, so a term
// dictionary keyed by them can be walked in value order and cut by ranges.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "search/common/coding.h"
#include "search/common/date_time.h"
#include "search/common/field.h"
#include "search/src/schema/facet.h"

namespace sorvik {

class Schema;

using Ipv6Addr = std::array<std::uint8_t, 16>;

enum class TermType : std::uint8_t {
  Str = 's',
  U64 = 'u',
  I64 = 'i',
  F64 = 'f',
  Bool = 'o',
  Date = 'd',
  Facet = 'h',
  Bytes = 'b',
  Json = 'j',
  IpAddr = 'p',
};

// Nothing for a byte that is no type code.
std::optional<TermType> term_type_from_code(std::uint8_t code);
// "Str", "U64", ..., "Json", "IpAddr".
std::string_view term_type_name(TermType type);

class Term {
 public:
  static Term for_u64(Field field, std::uint64_t value);
  static Term for_i64(Field field, std::int64_t value);
  static Term for_f64(Field field, double value);
  static Term for_bool(Field field, bool value);
  static Term for_date(Field field, DateTime value);
  // The instant rounded toward zero to a whole second.
  static Term for_date_seconds(Field field, DateTime value);
  static Term for_facet(Field field, const Facet& facet);
  static Term for_bytes(Field field, std::span<const std::uint8_t> bytes);
  static Term for_ip_addr(Field field, const Ipv6Addr& addr);
  // A text term: 's' and the UTF-8 bytes.
  static Term for_str(Field field, std::string_view text);
  // A JSON path term: 'j', the path of the dotted text, the end-of-path
  // byte; the caller appends a leaf type code and value.
  static Term for_json_path(Field field, std::string_view path_text, bool expand_dots);

  Field field() const { return field_; }
  // Type code and value bytes.
  std::span<const std::uint8_t> as_bytes() const { return bytes_; }
  // Everything after the type code: the term dictionary's key.
  std::span<const std::uint8_t> serialized_value_bytes() const {
    return std::span<const std::uint8_t>(bytes_).subspan(1);
  }
  // A broken invariant (panic "The term has an invalid type code") for a
  // byte that is no type code.
  TermType value_type() const;

  // Present only for a term of that very type with exactly 8 value bytes.
  std::optional<std::uint64_t> value_as_u64() const;
  std::optional<std::int64_t> value_as_i64() const;
  std::optional<double> value_as_f64() const;

  // Completing a JSON path term with its leaf.
  void append_type_and_value(TermType type, std::span<const std::uint8_t> value);
  void append_type_and_str(std::string_view text);
  void append_bytes(std::span<const std::uint8_t> bytes);

  // JSON terms: the path bytes before the first 0x00; nothing for other
  // types or without that byte.
  std::optional<std::span<const std::uint8_t>> json_path_bytes() const;
  // The leaf's type after the end-of-path byte; nothing for other types or
  // without that byte. A missing or invalid code there is a broken invariant.
  std::optional<TermType> json_value_type() const;
  // The leaf value without any type code (for other types: the value bytes).
  std::vector<std::uint8_t> json_value_bytes() const;

  // "Term(field=2, type=U64, 7)"; nothing when the text cannot be made (a
  // JSON path that is not UTF-8, a date outside years 0..9999).
  std::optional<std::string> debug(bool hex_numbers = false) const;

  friend bool operator==(const Term&, const Term&) = default;
  friend std::strong_ordering operator<=>(const Term& a, const Term& b);

 private:
  Term(Field field, TermType type) : field_(field), bytes_{static_cast<std::uint8_t>(type)} {}
  static Term fixed_width(Field field, TermType type, std::uint64_t image);
  std::optional<std::uint64_t> fixed_width_value(TermType wanted) const;

  Field field_;
  std::vector<std::uint8_t> bytes_;  // never empty
};

// The fast-field column of the term's field: its name, and for a JSON term
// that holds an end-of-path byte "." and the raw path bytes.
// requires: the field belongs to the schema.
std::string field_column_name(const Term& term, const Schema& schema);

}  // namespace sorvik
