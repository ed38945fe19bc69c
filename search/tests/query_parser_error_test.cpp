// The display and debug texts of every query parser error kind.
#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "search/src/query/query_parser_error.h"

namespace sorvik {
namespace {

using E = QueryParserError;

// One row of the table: an error built by its factory, plus the exact display and debug texts it
// must produce.
struct TextCase {
  E error;
  std::string display;
  std::string debug;
};

// The rows follow the error codes: code() must count up from 0 in table order. Inserting or
// reordering a kind therefore fails on the code as well as on the texts.
TEST(QueryParserErrorTexts, each_kind_in_code_order) {
  const TextCase cases[] = {
      {E::syntax_error("a AND"), "Syntax Error: a AND", "SyntaxError(\"a AND\")"},
      {E::unsupported_query("why"), "Unsupported query: why", "UnsupportedQuery(\"why\")"},
      {E::field_does_not_exist("x"), "Field does not exist: 'x'", "FieldDoesNotExist(\"x\")"},
      {E::expected_int({ParseIntError::Kind::InvalidDigit}),
       "Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'",
       "ExpectedInt(ParseIntError { kind: InvalidDigit })"},
      {E::expected_base64({orvel::base::Base64Error::Kind::InvalidByte, 3, 33}), "Expected base64: 'InvalidByte(3, 33)'",
       "ExpectedBase64(InvalidByte(3, 33))"},
      {E::expected_float({ParseFloatError::Kind::Empty}),
       "Expected a valid 64-bit float: 'ParseFloatError { kind: Empty }'",
       "ExpectedFloat(ParseFloatError { kind: Empty })"},
      {E::expected_bool(), "Expected a bool value: 'ParseBoolError'", "ExpectedBool(ParseBoolError)"},
      {E::all_but_query_forbidden(), "Invalid query: Only excluding terms given", "AllButQueryForbidden"},
      {E::no_default_field_declared(), "No default field declared and no field specified in query",
       "NoDefaultFieldDeclared"},
      {E::field_not_indexed("t"), "The field 't' is not declared as indexed", "FieldNotIndexed(\"t\")"},
      {E::field_does_not_have_positions_indexed("t"), "The field 't' does not have positions indexed",
       "FieldDoesNotHavePositionsIndexed(\"t\")"},
      {E::phrase_prefix_requires_at_least_two_terms("ab\"c", "default"),
       "The phrase '\"ab\\\"c\"' does not produce at least two terms using the tokenizer '\"default\"'",
       "PhrasePrefixRequiresAtLeastTwoTerms { phrase: \"ab\\\"c\", tokenizer: \"default\" }"},
      {E::unknown_tokenizer("default", "title"), "The tokenizer '\"default\"' for the field '\"title\"' is unknown",
       "UnknownTokenizer { tokenizer: \"default\", field: \"title\" }"},
      {E::range_must_not_have_phrase(), "A range query cannot have a phrase as one of the bounds",
       "RangeMustNotHavePhrase"},
      {E::date_format_error(), "The date field has an invalid format", "DateFormatError(InvalidFormat)"},
      {E::facet_format_error("abc"), "The facet field is malformed: Failed to parse the facet string: 'abc'",
       "FacetFormatError(FacetParseError(\"abc\"))"},
      {E::ip_format_error(), "The ip field is malformed: invalid IP address syntax", "IpFormatError(AddrParseError(Ip))"},
  };
  int code = 0;
  for (const auto& c : cases) {
    // The display text is streamed with the failure so the failing row can be identified.
    EXPECT_EQ(c.error.code(), code++) << c.display;
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(QueryParserErrorTexts, pretty_debug_puts_each_payload_on_its_own_line) {
  // Pretty debug puts each payload on its own line, indented four spaces and ending with a comma.
  // A kind with no payload, like AllButQueryForbidden, prints the same as its compact form.
  EXPECT_EQ(E::syntax_error("a AND").debug(true), "SyntaxError(\n    \"a AND\",\n)");
  EXPECT_EQ(E::unknown_tokenizer("t", "f").debug(true), "UnknownTokenizer {\n    tokenizer: \"t\",\n    field: \"f\",\n}");
  EXPECT_EQ(E::all_but_query_forbidden().debug(true), "AllButQueryForbidden");
}

TEST(QueryParserErrorTexts, joins_the_error_chain_without_a_cause) {
  // to_base_error keeps the display text as the message. A chain of size one holds only this
  // error, with no cause behind it.
  const auto chained = E::field_does_not_exist("x").to_base_error();
  EXPECT_EQ(chained.message(), "Field does not exist: 'x'");
  EXPECT_EQ(chained.chain().size(), 1u);
}

}  // namespace
}  // namespace sorvik
