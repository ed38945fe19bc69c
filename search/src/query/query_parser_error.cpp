/*
 * Turns QueryParserError values into text. display gives the fixed sentence for each kind, and
 * debug gives a structural form built from the kind's name and its payload. Both switch on the
 * kind and read the payload with std::get, which relies on the factories pairing each kind with
 * exactly one payload alternative. Two local helpers build the tuple and struct debug shapes in
 * compact or pretty layout, and to_base_error reuses display.
 */
#include "search/src/query/query_parser_error.h"

#include <utility>
#include <vector>

#include "base/error.h"
#include "search/common/debug_text.h"
#include "search/src/schema/facet.h"

namespace sorvik {

namespace {

// The fixed words after the prefix for IpFormatError. That error carries no payload, so every IP
// failure shows the same text.
constexpr std::string_view kIpSyntax = "invalid IP address syntax";

// Names each integer error kind as ParseIntError::debug prints it; a value outside the enum falls
// through to InvalidDigit.
std::string_view int_kind_name(ParseIntError::Kind kind) {
  switch (kind) {
    case ParseIntError::Kind::Empty: return "Empty";
    case ParseIntError::Kind::InvalidDigit: return "InvalidDigit";
    case ParseIntError::Kind::PosOverflow: return "PosOverflow";
    case ParseIntError::Kind::NegOverflow: return "NegOverflow";
  }
  return "InvalidDigit";
}

// name(payload) or name { a: x, b: y }, or each payload or field on its
// own indented line.
std::string tuple_form(std::string_view name, const std::string& payload, bool pretty) {
  // Pretty example: name ExpectedInt with payload P gives ExpectedInt( then a newline, four
  // spaces, P, a comma, a newline and a closing parenthesis. The compact form gives
  // ExpectedInt(P).
  if (pretty) return std::string(name) + "(\n    " + payload + ",\n)";
  return std::string(name) + "(" + payload + ")";
}

// Compact example: name UnknownTokenizer with fields tokenizer "a" and field "b" gives
// UnknownTokenizer { tokenizer: "a", field: "b" }. The pretty form puts each field on its own
// line, indented four spaces and followed by a comma, with the closing brace on a line of its own.
std::string struct_form(std::string_view name, const std::vector<std::pair<std::string_view, std::string>>& fields,
                        bool pretty) {
  std::string out(name);
  out += pretty ? " {\n" : " { ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (pretty) {
      out += "    ";
    } else if (i > 0) {
      out += ", ";
    }
    out += fields[i].first;
    out += ": ";
    out += fields[i].second;
    if (pretty) out += ",\n";
  }
  out += pretty ? "}" : " }";
  return out;
}

}  // namespace

std::string ParseIntError::debug() const { return "ParseIntError { kind: " + std::string(int_kind_name(kind)) + " }"; }

std::string ParseFloatError::debug() const {
  // Empty prints as Empty, and every other kind prints as Invalid.
  return std::string("ParseFloatError { kind: ") + (kind == Kind::Empty ? "Empty" : "Invalid") + " }";
}

// The name each kind prints as; it heads every debug form.
std::string_view query_parser_error_kind_name(QueryParserError::Kind kind) {
  using K = QueryParserError::Kind;
  switch (kind) {
    case K::SyntaxError: return "SyntaxError";
    case K::UnsupportedQuery: return "UnsupportedQuery";
    case K::FieldDoesNotExist: return "FieldDoesNotExist";
    case K::ExpectedInt: return "ExpectedInt";
    case K::ExpectedBase64: return "ExpectedBase64";
    case K::ExpectedFloat: return "ExpectedFloat";
    case K::ExpectedBool: return "ExpectedBool";
    case K::AllButQueryForbidden: return "AllButQueryForbidden";
    case K::NoDefaultFieldDeclared: return "NoDefaultFieldDeclared";
    case K::FieldNotIndexed: return "FieldNotIndexed";
    case K::FieldDoesNotHavePositionsIndexed: return "FieldDoesNotHavePositionsIndexed";
    case K::PhrasePrefixRequiresAtLeastTwoTerms: return "PhrasePrefixRequiresAtLeastTwoTerms";
    case K::UnknownTokenizer: return "UnknownTokenizer";
    case K::RangeMustNotHavePhrase: return "RangeMustNotHavePhrase";
    case K::DateFormatError: return "DateFormatError";
    case K::FacetFormatError: return "FacetFormatError";
    case K::IpFormatError: return "IpFormatError";
  }
  return "SyntaxError";
}

std::string QueryParserError::display() const {
  // Reads the string payload. std::get throws std::bad_variant_access on any other alternative, so
  // each kind read through t() must have been built through text().
  const auto& t = [this]() -> const std::string& { return std::get<std::string>(payload_); };
  switch (kind_) {
    case Kind::SyntaxError: return "Syntax Error: " + t();
    case Kind::UnsupportedQuery: return "Unsupported query: " + t();
    case Kind::FieldDoesNotExist: return "Field does not exist: '" + t() + "'";
    case Kind::ExpectedInt: return "Expected a valid integer: '" + std::get<ParseIntError>(payload_).debug() + "'";
    case Kind::ExpectedBase64:
      return "Expected base64: '" + std::get<orvel::base::Base64Error>(payload_).debug() + "'";
    case Kind::ExpectedFloat:
      return "Expected a valid 64-bit float: '" + std::get<ParseFloatError>(payload_).debug() + "'";
    case Kind::ExpectedBool: return "Expected a bool value: '" + std::get<ParseBoolError>(payload_).debug() + "'";
    case Kind::AllButQueryForbidden: return "Invalid query: Only excluding terms given";
    case Kind::NoDefaultFieldDeclared: return "No default field declared and no field specified in query";
    case Kind::FieldNotIndexed: return "The field '" + t() + "' is not declared as indexed";
    case Kind::FieldDoesNotHavePositionsIndexed: return "The field '" + t() + "' does not have positions indexed";
    case Kind::PhrasePrefixRequiresAtLeastTwoTerms: {
      const auto& p = std::get<Pair>(payload_);
      return "The phrase '" + debug_quote(p.first) + "' does not produce at least two terms using the tokenizer '" +
             debug_quote(p.second) + "'";
    }
    case Kind::UnknownTokenizer: {
      const auto& p = std::get<Pair>(payload_);
      return "The tokenizer '" + debug_quote(p.first) + "' for the field '" + debug_quote(p.second) + "' is unknown";
    }
    case Kind::RangeMustNotHavePhrase: return "A range query cannot have a phrase as one of the bounds";
    case Kind::DateFormatError: return "The date field has an invalid format";
    // The stored text is the rejected facet, and FacetTextError supplies the words after the
    // prefix.
    case Kind::FacetFormatError: return "The facet field is malformed: " + FacetTextError{t()}.display();
    case Kind::IpFormatError: return "The ip field is malformed: " + std::string(kIpSyntax);
  }
  // Reached only for a kind value outside the enum, and such an error displays as an empty string.
  return {};
}

// Kinds are grouped by payload shape. Text payloads are quoted, parse errors embed their own debug
// text, pairs become named fields, and kinds without a payload print their name alone.
std::string QueryParserError::debug(bool pretty) const {
  const std::string_view name = query_parser_error_kind_name(kind_);
  switch (kind_) {
    case Kind::SyntaxError:
    case Kind::UnsupportedQuery:
    case Kind::FieldDoesNotExist:
    case Kind::FieldNotIndexed:
    case Kind::FieldDoesNotHavePositionsIndexed:
      return tuple_form(name, debug_quote(std::get<std::string>(payload_)), pretty);
    case Kind::ExpectedInt: return tuple_form(name, std::get<ParseIntError>(payload_).debug(), pretty);
    case Kind::ExpectedBase64: return tuple_form(name, std::get<orvel::base::Base64Error>(payload_).debug(), pretty);
    case Kind::ExpectedFloat: return tuple_form(name, std::get<ParseFloatError>(payload_).debug(), pretty);
    case Kind::ExpectedBool: return tuple_form(name, std::get<ParseBoolError>(payload_).debug(), pretty);
    case Kind::PhrasePrefixRequiresAtLeastTwoTerms: {
      const auto& p = std::get<Pair>(payload_);
      return struct_form(name, {{"phrase", debug_quote(p.first)}, {"tokenizer", debug_quote(p.second)}}, pretty);
    }
    case Kind::UnknownTokenizer: {
      const auto& p = std::get<Pair>(payload_);
      return struct_form(name, {{"tokenizer", debug_quote(p.first)}, {"field", debug_quote(p.second)}}, pretty);
    }
    // DateFormatError and IpFormatError carry no payload, so their inner text is fixed.
    case Kind::DateFormatError: return tuple_form(name, "InvalidFormat", pretty);
    case Kind::FacetFormatError:
      return tuple_form(name, "FacetParseError(" + debug_quote(std::get<std::string>(payload_)) + ")", pretty);
    case Kind::IpFormatError: return tuple_form(name, "AddrParseError(Ip)", pretty);
    case Kind::AllButQueryForbidden:
    case Kind::NoDefaultFieldDeclared:
    case Kind::RangeMustNotHavePhrase:
      return std::string(name);
  }
  return std::string(name);
}

// Built from display(), so it carries the same sentence that callers of display see.
orvel::base::Error QueryParserError::to_base_error() const { return orvel::base::Error(display()); }

}  // namespace sorvik
