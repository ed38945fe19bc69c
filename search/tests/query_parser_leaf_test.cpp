// The values each field type accepts, as a literal and as a range bound:
// one table per type, each row the text and the term it becomes (its
// debug text) or the error's display text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "search/tests/query_parser_fixture.h"

namespace sorvik::testing {
namespace {

// One row per value: the same text is tried as a literal and as a range bound.
struct LeafCase {
  std::string value;
  std::string literal;  // debug texts of the literals, " | " between them; or "error: " display
  // When bound is empty, the bound is checked against literal instead. A row cannot expect an
  // empty bound text.
  std::string bound = "";  // as a bound, when it differs from the literal
};

// Builds a fresh parser whose default field is title and asks it for the literals of value at
// path. It joins their debug texts with " | ", so no literals gives "", and an error gives "error:
// " plus its display text.
std::string literals_text(std::uint32_t field, std::string_view path, std::string_view value) {
  auto r = query_parser().field_literals(Field{field}, path, value, 0, false);
  if (!r) return "error: " + r.error().display();
  std::string out;
  for (const auto& l : *r) {
    if (!out.empty()) out += " | ";
    out += debug_text(l);
  }
  return out;
}

// A bound always resolves to one term, so only that term's debug text or the error text is
// returned.
std::string bound_text(std::uint32_t field, std::string_view path, std::string_view value) {
  auto r = query_parser().term_for_bound(Field{field}, path, value);
  if (!r) return "error: " + r.error().display();
  return term_debug_text(*r);
}

// The value is streamed with each failure so the failing row can be identified.
void check(std::uint32_t field, const std::vector<LeafCase>& cases, std::string_view path = "") {
  for (const auto& c : cases) {
    EXPECT_EQ(literals_text(field, path, c.value), c.literal) << c.value;
    EXPECT_EQ(bound_text(field, path, c.value), c.bound.empty() ? c.literal : c.bound) << c.value;
  }
}

// Integer failures share these texts; only the ParseIntError kind differs between them.
const std::string kInvalidDigit = "error: Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'";
const std::string kEmptyInt = "error: Expected a valid integer: 'ParseIntError { kind: Empty }'";
const std::string kPosOverflow = "error: Expected a valid integer: 'ParseIntError { kind: PosOverflow }'";
const std::string kNegOverflow = "error: Expected a valid integer: 'ParseIntError { kind: NegOverflow }'";

// The default tokenizer lowercases "Hello". Empty text gives no literals, yet as a bound it is
// refused, because zero tokens is not the single token a bound needs. "a b" becomes a phrase at
// positions 0 and 1 as a literal, but is refused as a bound.
TEST(QueryParserLeaves, text) {
  check(kTitle, {
                    {"Hello", str_term(kTitle, "hello")},
                    {"", "", "error: Unsupported query: Range query boundary cannot have multiple tokens: \"\" [[]]."},
                    {"a b", "Phrase [(0, " + str_term(kTitle, "a") + "), (1, " + str_term(kTitle, "b") + ")]",
                     "error: Unsupported query: Range query boundary cannot have multiple tokens: \"a b\" [[" +
                         str_term(kTitle, "a") + ", " + str_term(kTitle, "b") + "]]."},
                });
  // The raw tokenizer keeps the whole value as one term, including case and the space.
  check(kRaw, {{"A b", str_term(kRaw, "A b")}});
}

// A leading + is accepted, the minimum i64 parses, and one past either end overflows. A lone sign
// or a leading space is an invalid digit. The last row reports overflow, not InvalidDigit, so the
// overflow is found before the trailing x.
TEST(QueryParserLeaves, i64) {
  check(kN, {
                {"42", typed_term(kN, "I64", "42")},
                {"+7", typed_term(kN, "I64", "7")},
                {"-9223372036854775808", typed_term(kN, "I64", "-9223372036854775808")},
                {"9223372036854775808", kPosOverflow},
                {"-9223372036854775809", kNegOverflow},
                {"", kEmptyInt},
                {"-", kInvalidDigit},
                {"+", kInvalidDigit},
                {"1.5", kInvalidDigit},
                {" 1", kInvalidDigit},
                {"99999999999999999999x", kPosOverflow},
            });
}

// The maximum u64 parses and one more overflows; even "-0" is refused, as a minus sign is an
// invalid digit here.
TEST(QueryParserLeaves, u64) {
  check(kU, {
                {"18446744073709551615", typed_term(kU, "U64", "18446744073709551615")},
                {"+7", typed_term(kU, "U64", "7")},
                {"-0", kInvalidDigit},
                {"18446744073709551616", kPosOverflow},
                {"abc", kInvalidDigit},
                {"", kEmptyInt},
            });
}

// Whole values print with ".0", as in "-2" becoming -2.0. "1e400" overflows to inf rather than
// failing, while hex forms, a NaN payload and a trailing space are all invalid.
TEST(QueryParserLeaves, f64) {
  const std::string invalid = "error: Expected a valid 64-bit float: 'ParseFloatError { kind: Invalid }'";
  check(kF, {
                {"1.5", typed_term(kF, "F64", "1.5")},
                {"-2", typed_term(kF, "F64", "-2.0")},
                {"+.5", typed_term(kF, "F64", "0.5")},
                {"1e3", typed_term(kF, "F64", "1000.0")},
                {"1E-2", typed_term(kF, "F64", "0.01")},
                {"5.", typed_term(kF, "F64", "5.0")},
                {"Infinity", typed_term(kF, "F64", "inf")},
                {"-inf", typed_term(kF, "F64", "-inf")},
                {"NaN", typed_term(kF, "F64", "NaN")},
                {"1e400", typed_term(kF, "F64", "inf")},
                {"", "error: Expected a valid 64-bit float: 'ParseFloatError { kind: Empty }'"},
                {"-", invalid},
                {"e5", invalid},
                {"1e", invalid},
                {"0x10", invalid},
                {"nan(1)", invalid},
                {"1.5 ", invalid},
            });
}

// Only the lowercase words true and false are accepted; "True", "1" and empty text are all
// refused.
TEST(QueryParserLeaves, bool) {
  const std::string refused = "error: Expected a bool value: 'ParseBoolError'";
  check(kB, {
                {"true", typed_term(kB, "Bool", "true")},
                {"false", typed_term(kB, "Bool", "false")},
                {"True", refused},
                {"1", refused},
                {"", refused},
            });
}

// Only a full timestamp with a zone is accepted, and it is shifted to UTC: 03:04:05+01:00 becomes
// 02:04:05Z.
TEST(QueryParserLeaves, date) {
  const std::string refused = "error: The date field has an invalid format";
  check(kD, {
                // A literal keeps whole seconds; a bound keeps the fraction.
                {"2024-01-02T03:04:05.9Z", typed_term(kD, "Date", "2024-01-02T03:04:05Z"),
                 typed_term(kD, "Date", "2024-01-02T03:04:05.9Z")},
                {"2024-01-02T03:04:05+01:00", typed_term(kD, "Date", "2024-01-02T02:04:05Z")},
                {"2024-01-02", refused},
                {"2024-01-02T03:04:05", refused},
                {"yesterday", refused},
            });
}

TEST(QueryParserLeaves, ip) {
  const std::string refused = "error: The ip field is malformed: invalid IP address syntax";
  check(kIp, {
                 {"1.2.3.4", typed_term(kIp, "IpAddr", "::ffff:1.2.3.4")},
                 {"::1", typed_term(kIp, "IpAddr", "::1")},
                 {"2001:db8::8a2e:370:7334", typed_term(kIp, "IpAddr", "2001:db8::8a2e:370:7334")},
                 {"::ffff:1.2.3.4", typed_term(kIp, "IpAddr", "::ffff:1.2.3.4")},
                 {"1.2.3", refused},
                 {"1.2.3.256", refused},
                 {"01.2.3.4", refused},
                 {" 1.2.3.4", refused},
                 {"fe80::1%eth0", refused},
                 {"", refused},
             });
}

// "YWI=" decodes to bytes 97 and 98, and empty text gives empty bytes. Errors carry the offending
// index and byte: '*' at index 2 is 42, and 'J' at index 2 is 74.
TEST(QueryParserLeaves, bytes) {
  check(kBytes, {
                    {"YWI=", typed_term(kBytes, "Bytes", "[97, 98]")},
                    {"", typed_term(kBytes, "Bytes", "[]")},
                    {"YWI", "error: Expected base64: 'InvalidPadding'"},
                    {"Y", "error: Expected base64: 'InvalidLength(1)'"},
                    {"YW*=", "error: Expected base64: 'InvalidByte(2, 42)'"},
                    {"YWJ=", "error: Expected base64: 'InvalidLastSymbol(2, 74)'"},
                });
}

// A facet must start with "/", and "/" alone is accepted.
TEST(QueryParserLeaves, facet) {
  check(kCat, {
                  {"/a/b", typed_term(kCat, "Facet", "Facet(/a/b)")},
                  {"/", typed_term(kCat, "Facet", "Facet(/)")},
                  {"a/b", "error: The facet field is malformed: Failed to parse the facet string: 'a/b'"},
                  {"", "error: The facet field is malformed: Failed to parse the facet string: ''"},
              });
}

TEST(QueryParserLeaves, json) {
  // Builds the debug text of a JSON term from its field, path and typed leaf.
  auto json = [](std::uint32_t field, std::string_view path, std::string_view leaf) {
    return "Term(field=" + std::to_string(field) + ", type=Json, path=" + std::string(path) + ", type=" +
           std::string(leaf) + ")";
  };
  // A literal: the typed reading first, then the text tokens; a bound:
  // the typed reading, else the whole text.
  check(kAttrs,
        {
            {"red", json(kAttrs, "color", "Str, \"red\"")},
            {"5", json(kAttrs, "color", "I64, 5") + " | " + json(kAttrs, "color", "Str, \"5\""),
             json(kAttrs, "color", "I64, 5")},
            {"a b",
             "Phrase [(0, " + json(kAttrs, "color", "Str, \"a\"") + "), (1, " + json(kAttrs, "color", "Str, \"b\"") +
                 ")]",
             json(kAttrs, "color", "Str, \"a b\"")},
        },
        "color");
  // With an empty path the term has an empty path.
  check(kAttrs, {{"red", json(kAttrs, "", "Str, \"red\"")}});
  // plain_json records no positions, so a two-token literal is refused. As a bound, the whole text
  // "a b" is still one term.
  check(kPlainJson,
        {
            {"red", json(kPlainJson, "k.x", "Str, \"red\"")},
            {"a b", "error: The field 'plain_json' does not have positions indexed",
             json(kPlainJson, "k.x", "Str, \"a b\"")},
        },
        "k.x");
}

// A path on a non-JSON field fails differently in each form: a literal reports the joined name
// 'n.sub' as unknown, while a bound reports that JSON paths are unsupported.
TEST(QueryParserLeaves, path_on_a_field_that_is_not_json) {
  EXPECT_EQ(literals_text(kN, "sub", "1"), "error: Field does not exist: 'n.sub'");
  EXPECT_EQ(bound_text(kN, "sub", "1"), "error: Unsupported query: Json path is not supported for field \"n\"");
}

}  // namespace
}  // namespace sorvik::testing
