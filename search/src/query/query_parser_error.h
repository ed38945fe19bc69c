// The one error of the query parser. parse_query answers exactly one of
// these when a text cannot become a query; its display text reaches people
// through the service's logs and status messages, so every text is fixed.
//
//   kind (code)                              display
//   SyntaxError (0)                          Syntax Error: <query text>
//   UnsupportedQuery (1)                     Unsupported query: <reason>
//   FieldDoesNotExist (2)                    Field does not exist: '<name>'
//   ExpectedInt (3)                          Expected a valid integer: '<int error debug>'
//   ExpectedBase64 (4)                       Expected base64: '<decoder error debug>'
//   ExpectedFloat (5)                        Expected a valid 64-bit float: '<float error debug>'
//   ExpectedBool (6)                         Expected a bool value: '<bool error debug>'
//   AllButQueryForbidden (7)                 Invalid query: Only excluding terms given
//   NoDefaultFieldDeclared (8)               No default field declared and no field specified in query
//   FieldNotIndexed (9)                      The field '<name>' is not declared as indexed
//   FieldDoesNotHavePositionsIndexed (10)    The field '<name>' does not have positions indexed
//   PhrasePrefixRequiresAtLeastTwoTerms (11) The phrase '<"phrase">' does not produce at least two
//                                            terms using the tokenizer '<"tokenizer">'
//   UnknownTokenizer (12)                    The tokenizer '<"tokenizer">' for the field '<"field">' is unknown
//   RangeMustNotHavePhrase (13)              A range query cannot have a phrase as one of the bounds
//   DateFormatError (14)                     The date field has an invalid format
//   FacetFormatError (15)                    The facet field is malformed: <facet error>
//   IpFormatError (16)                       The ip field is malformed: invalid IP address syntax
//
// <"x"> is x in quoted debug form. The debug text is structural: the kind
// alone, the kind with its payload's debug form in parentheses, or the kind
// with " { field: value, ... }"; the pretty form puts each on its own line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/base64.h"

namespace orvel::base {
class Error;
}

namespace sorvik {

// Why a text is not an integer of the wanted width; kinds are checked in
// reading order, so "99999999999999999999x" overflows before the x counts.
struct ParseIntError {
  enum class Kind : std::uint8_t { Empty, InvalidDigit, PosOverflow, NegOverflow };
  Kind kind;
  std::string debug() const;  // "ParseIntError { kind: InvalidDigit }"
  friend bool operator==(const ParseIntError&, const ParseIntError&) = default;
};

struct ParseFloatError {
  enum class Kind : std::uint8_t { Empty, Invalid };
  Kind kind;
  std::string debug() const;  // "ParseFloatError { kind: Invalid }"
  friend bool operator==(const ParseFloatError&, const ParseFloatError&) = default;
};

struct ParseBoolError {
  std::string debug() const { return "ParseBoolError"; }
  friend bool operator==(const ParseBoolError&, const ParseBoolError&) = default;
};

class QueryParserError {
 public:
  enum class Kind : std::uint8_t {
    SyntaxError,
    UnsupportedQuery,
    FieldDoesNotExist,
    ExpectedInt,
    ExpectedBase64,
    ExpectedFloat,
    ExpectedBool,
    AllButQueryForbidden,
    NoDefaultFieldDeclared,
    FieldNotIndexed,
    FieldDoesNotHavePositionsIndexed,
    PhrasePrefixRequiresAtLeastTwoTerms,
    UnknownTokenizer,
    RangeMustNotHavePhrase,
    DateFormatError,
    FacetFormatError,
    IpFormatError,
  };

  static QueryParserError syntax_error(std::string query) { return text(Kind::SyntaxError, std::move(query)); }
  static QueryParserError unsupported_query(std::string reason) {
    return text(Kind::UnsupportedQuery, std::move(reason));
  }
  static QueryParserError field_does_not_exist(std::string name) {
    return text(Kind::FieldDoesNotExist, std::move(name));
  }
  static QueryParserError expected_int(ParseIntError e) { return {Kind::ExpectedInt, e}; }
  static QueryParserError expected_base64(orvel::base::Base64Error e) { return {Kind::ExpectedBase64, e}; }
  static QueryParserError expected_float(ParseFloatError e) { return {Kind::ExpectedFloat, e}; }
  static QueryParserError expected_bool() { return {Kind::ExpectedBool, ParseBoolError{}}; }
  static QueryParserError all_but_query_forbidden() { return {Kind::AllButQueryForbidden, std::monostate{}}; }
  static QueryParserError no_default_field_declared() { return {Kind::NoDefaultFieldDeclared, std::monostate{}}; }
  static QueryParserError field_not_indexed(std::string name) { return text(Kind::FieldNotIndexed, std::move(name)); }
  static QueryParserError field_does_not_have_positions_indexed(std::string name) {
    return text(Kind::FieldDoesNotHavePositionsIndexed, std::move(name));
  }
  static QueryParserError phrase_prefix_requires_at_least_two_terms(std::string phrase, std::string tokenizer) {
    return {Kind::PhrasePrefixRequiresAtLeastTwoTerms, Pair{std::move(phrase), std::move(tokenizer)}};
  }
  static QueryParserError unknown_tokenizer(std::string tokenizer, std::string field) {
    return {Kind::UnknownTokenizer, Pair{std::move(tokenizer), std::move(field)}};
  }
  static QueryParserError range_must_not_have_phrase() { return {Kind::RangeMustNotHavePhrase, std::monostate{}}; }
  static QueryParserError date_format_error() { return {Kind::DateFormatError, std::monostate{}}; }
  // The rejected facet text; shown through the facet error's own text.
  static QueryParserError facet_format_error(std::string facet_text) {
    return text(Kind::FacetFormatError, std::move(facet_text));
  }
  static QueryParserError ip_format_error() { return {Kind::IpFormatError, std::monostate{}}; }

  Kind kind() const { return kind_; }
  std::uint8_t code() const { return static_cast<std::uint8_t>(kind_); }
  // The text payload (query, reason, field name, facet text); nullptr for
  // the other kinds.
  const std::string* text_payload() const { return std::get_if<std::string>(&payload_); }

  std::string display() const;
  std::string debug(bool pretty = false) const;
  // The error as the service's error chain takes it: this display text,
  // no underlying cause.
  orvel::base::Error to_base_error() const;

  friend bool operator==(const QueryParserError&, const QueryParserError&) = default;

 private:
  struct Pair {
    std::string first;   // phrase / tokenizer
    std::string second;  // tokenizer / field
    friend bool operator==(const Pair&, const Pair&) = default;
  };
  using Payload = std::variant<std::monostate, std::string, ParseIntError, orvel::base::Base64Error,
                               ParseFloatError, ParseBoolError, Pair>;
  QueryParserError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  static QueryParserError text(Kind kind, std::string t) { return {kind, std::move(t)}; }

  Kind kind_;
  Payload payload_;
};

std::string_view query_parser_error_kind_name(QueryParserError::Kind kind);

}  // namespace sorvik
