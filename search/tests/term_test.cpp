/*
 * Tests how a Term lays out its bytes and reads them back: value encodings, typed and JSON
 * accessors, sort order, debug text and column names. It also tests facet parsing, JSON path
 * splitting, the path writer and the leaf type inferred from query text, since terms built from
 * facets and paths embed their encoded bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "search/src/schema/facet.h"
#include "search/src/schema/json_path.h"
#include "search/src/schema/schema.h"
#include "search/src/schema/term.h"

namespace sorvik {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The value part alone, without the type code, so each case compares only the encoding.
Bytes value_bytes(const Term& t) {
  const auto v = t.serialized_value_bytes();
  return {v.begin(), v.end()};
}

// Signed values flip the sign bit, so -1 (all ones) becomes 7F FF... and 0 becomes 80 00..., and
// byte order then matches numeric order. Floats flip only the sign bit when positive and every bit
// when negative: 1.0 is 3FF0... and becomes BFF0..., -1.0 is BFF0... and becomes 400F FF..., and
// -0.0 sorts just below 0.0.
TEST(TermTest, encodes_values_in_order_preserving_big_endian_form) {
  const Field f{1};
  // Dates hold nanoseconds: for_date_seconds cuts -1.5e9 toward zero to -1e9, while for_date keeps
  // the full value. Facets store their encoded form, with segments joined by a 0 byte.
  const struct {
    Term term;
    Bytes value;
  } cases[] = {
      {Term::for_i64(f, -1), {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {Term::for_i64(f, 0), {0x80, 0, 0, 0, 0, 0, 0, 0}},
      {Term::for_i64(f, INT64_MIN), {0, 0, 0, 0, 0, 0, 0, 0}},
      {Term::for_i64(f, INT64_MAX), Bytes(8, 0xFF)},
      {Term::for_f64(f, 0.0), {0x80, 0, 0, 0, 0, 0, 0, 0}},
      {Term::for_f64(f, -0.0), {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {Term::for_f64(f, 1.0), {0xBF, 0xF0, 0, 0, 0, 0, 0, 0}},
      {Term::for_f64(f, -1.0), {0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {Term::for_f64(f, INFINITY), {0xFF, 0xF0, 0, 0, 0, 0, 0, 0}},
      {Term::for_f64(f, -INFINITY), {0x00, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {Term::for_bool(f, true), {0, 0, 0, 0, 0, 0, 0, 1}},
      {Term::for_u64(f, 0x0102), {0, 0, 0, 0, 0, 0, 1, 2}},
      {Term::for_date_seconds(f, {-1500000000}), value_bytes(Term::for_i64(f, -1000000000))},
      {Term::for_date_seconds(f, {1500000000}), value_bytes(Term::for_i64(f, 1000000000))},
      {Term::for_date(f, {-1500000000}), value_bytes(Term::for_i64(f, -1500000000))},
      {Term::for_facet(f, *Facet::parse_path("/a/b")), {'a', 0, 'b'}},
      {Term::for_str(f, "ab"), {'a', 'b'}},
  };
  for (const auto& c : cases) EXPECT_EQ(value_bytes(c.term), c.value) << *c.term.debug();
}

TEST(TermTest, f64_values_round_trip_with_the_sign_of_zero) {
  // The sign bit check catches -0.0 coming back as 0.0, which == alone would accept.
  for (double d : {0.0, -0.0, 1.0, -1.0, double(INFINITY), -double(INFINITY), 1e-300, -2.5}) {
    const auto back = Term::for_f64(Field{0}, d).value_as_f64();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, d);
    EXPECT_EQ(std::signbit(*back), std::signbit(d));
  }
}

// Each accessor checks both type code and width: an I64 term gives no u64, and a Date gives no i64
// though its bytes match the i64 encoding. A ninth byte makes value_as_f64 fail.
TEST(TermTest, typed_accessors_answer_only_their_own_type_and_width) {
  EXPECT_FALSE(Term::for_i64(Field{0}, 3).value_as_u64());
  EXPECT_EQ(Term::for_i64(Field{0}, -3).value_as_i64(), -3);
  EXPECT_FALSE(Term::for_date(Field{0}, {5}).value_as_i64());
  EXPECT_FALSE(Term::for_bool(Field{0}, true).value_as_u64());
  Term odd = Term::for_f64(Field{0}, 1.0);
  odd.append_bytes(Bytes{1});  // nine value bytes: not a well-formed f64
  EXPECT_FALSE(odd.value_as_f64());
}

TEST(TermTest, orders_by_field_then_type_code_then_value) {
  const Field f{0};
  std::vector<Term> terms = {
      Term::for_u64(f, 1), Term::for_str(f, "a"), Term::for_i64(f, 3), Term::for_i64(f, -5),
      Term::for_bytes(f, Bytes{9}), Term::for_date(f, {0}), Term::for_bool(f, false), Term::for_u64(Field{1}, 0),
  };
  // Field 0 comes first, and within it the type code orders Bytes, Date, I64, Bool, Str, U64. The
  // I64 values then sort by their encoded bytes, putting -5 before 3, as the check on terms[2]
  // shows.
  std::sort(terms.begin(), terms.end());
  std::vector<std::string> types;
  for (const Term& t : terms) types.push_back(std::string(term_type_name(t.value_type())));
  EXPECT_EQ(types, (std::vector<std::string>{"Bytes", "Date", "I64", "I64", "Bool", "Str", "U64", "U64"}));
  EXPECT_EQ(terms[2].value_as_i64(), -5);
  EXPECT_EQ(terms.back().field().id, 1u);
}

TEST(TermTest, debug_text_by_type) {
  const Field f{2};
  // An IPv4-mapped address, checked to print in the mixed dotted form.
  Ipv6Addr mapped{};
  mapped[10] = mapped[11] = 0xFF;
  mapped[12] = 192, mapped[13] = 168, mapped[15] = 1;
  Ipv6Addr loopback{};
  loopback[15] = 1;
  Ipv6Addr doc{0x20, 0x01, 0x0d, 0xb8};
  // A JSON term is the path term with a type code and value appended, which debug prints as
  // path=a.b followed by the inner type and value.
  Term json = Term::for_json_path(f, "a.b", false);
  json.append_type_and_value(TermType::I64, value_bytes(Term::for_i64(f, -4)));
  Term bad_u64 = Term::for_u64(f, 1);
  // A ninth value byte makes the u64 unreadable, and debug then prints an empty value, as it does
  // for a Str that is not UTF-8.
  bad_u64.append_bytes(Bytes{0});
  const struct {
    Term term;
    std::string text;
  } cases[] = {
      {Term::for_u64(f, 7), "Term(field=2, type=U64, 7)"},
      {Term::for_i64(f, -7), "Term(field=2, type=I64, -7)"},
      {Term::for_f64(f, 1.0), "Term(field=2, type=F64, 1.0)"},
      {Term::for_f64(f, 1e16), "Term(field=2, type=F64, 1e16)"},
      {Term::for_f64(f, 1.5e-5), "Term(field=2, type=F64, 1.5e-5)"},
      {Term::for_f64(f, 0.25), "Term(field=2, type=F64, 0.25)"},
      {Term::for_bool(f, true), "Term(field=2, type=Bool, true)"},
      {Term::for_str(f, "a\"b"), "Term(field=2, type=Str, \"a\\\"b\")"},
      {Term::for_date(f, {1500000000}), "Term(field=2, type=Date, 1970-01-01T00:00:01.5Z)"},
      {Term::for_facet(f, *Facet::parse_path("/a/b")), "Term(field=2, type=Facet, Facet(/a/b))"},
      {Term::for_bytes(f, Bytes{1, 2, 3}), "Term(field=2, type=Bytes, [1, 2, 3])"},
      {Term::for_ip_addr(f, mapped), "Term(field=2, type=IpAddr, ::ffff:192.168.0.1)"},
      {Term::for_ip_addr(f, loopback), "Term(field=2, type=IpAddr, ::1)"},
      {Term::for_ip_addr(f, doc), "Term(field=2, type=IpAddr, 2001:db8::)"},
      {json, "Term(field=2, type=Json, path=a.b, type=I64, -4)"},
      {bad_u64, "Term(field=2, type=U64, )"},
      {Term::for_str(f, "\xFF"), "Term(field=2, type=Str, )"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.term.debug(), c.text);
  // debug(true) prints unsigned values in hex, 255 as 0xff.
  EXPECT_EQ(Term::for_u64(f, 255).debug(true), "Term(field=2, type=U64, 0xff)");
}

TEST(TermTest, field_column_name_appends_the_raw_json_path) {
  SchemaBuilder b;
  b.add_field_entry({"title", FieldType::text({})});
  b.add_field_entry({"attrs", FieldType::json_object({})});
  const Schema schema = std::move(b).build();
  EXPECT_EQ(field_column_name(Term::for_str(Field{0}, "x"), schema), "title");
  Term json = Term::for_json_path(Field{1}, "a.b", false);
  json.append_type_and_str("v");
  // The column name is the field name, a dot, and the path bytes as stored, \x01 separators
  // included.
  EXPECT_EQ(field_column_name(json, schema), std::string("attrs.a\x01") + "b");
}

TEST(FacetTest, parses_and_displays_text_forms) {
  const struct {
    std::string_view text;
    std::string encoded;
    std::string display;
  } cases[] = {
      {"/", "", "/"},
      {"/a/b", std::string("a\0b", 3), "/a/b"},
      {"/a/", std::string("a\0", 2), "/a/"},
      {"/a\\/b", "a/b", "/a\\/b"},
      {"/a\\\\b", "a\\b", "/a\\/b"},
      {"/a\\b", "ab", "/ab"},
      {"/a\\", "a", "/a"},
      {"//", std::string("\0", 1), "//"},
      {"/\u65e5\u672c/\u8a9e", std::string("\u65e5\u672c\0\u8a9e", 10), "/\u65e5\u672c/\u8a9e"},
  };
  // Parsing drops the leading slash, joins segments with a 0 byte and lets a backslash escape the
  // next character. So an escaped slash stays inside a segment, and a lone trailing backslash
  // vanishes. / is the root with an empty encoding, and // is two empty segments joined by one 0
  // byte.
  for (const auto& c : cases) {
    auto facet = Facet::parse_path(c.text);
    ASSERT_TRUE(facet.has_value()) << c.text;
    EXPECT_EQ(facet->encoded(), c.encoded) << c.text;
    EXPECT_EQ(facet->display(), c.display) << c.text;
  }
  EXPECT_EQ(Facet::parse_path("/a/b")->debug(), "Facet(/a/b)");
}

// Text not starting with a slash, the empty text included, is an error whose message quotes the
// input.
TEST(FacetTest, rejects_texts_without_leading_slash) {
  EXPECT_EQ(Facet::parse_path("").error().display(), "Failed to parse the facet string: ''");
  EXPECT_EQ(Facet::parse_path("a/b").error().display(), "Failed to parse the facet string: 'a/b'");
}

TEST(FacetTest, sorts_a_facet_before_its_descendants) {
  const Facet a = *Facet::parse_path("/a");
  const Facet ab = *Facet::parse_path("/a/b");
  const Facet a_b = *Facet::parse_path("/ab");
  // The 0 separator sorts below every other byte, so a comes before a\0b and a\0b before ab: a
  // parent and its children stay together ahead of a sibling with a longer name.
  EXPECT_LT(a, ab);
  EXPECT_LT(ab, a_b);
}

TEST(JsonPathTest, splits_path_text) {
  const struct {
    std::string_view text;
    std::vector<std::string> segments;
  } cases[] = {
      {"a.b", {"a", "b"}}, {"a\\.b", {"a.b"}}, {"a\\\\b", {"a\\b"}},
      {"", {""}},          {"a.", {"a", ""}},  {"\\", {""}},
  };
  // A trailing dot leaves an empty last segment, and empty text or a lone backslash gives one
  // empty segment.
  for (const auto& c : cases) EXPECT_EQ(split_path_text(c.text), c.segments) << c.text;
}

TEST(JsonPathTest, path_terms_and_writer) {
  const struct {
    std::string_view path;
    bool expand;
    Bytes bytes;
  } cases[] = {
      {"a.b", false, {0x6A, 0x61, 0x01, 0x62, 0x00}},
      {"a\\.b", false, {0x6A, 0x61, 0x2E, 0x62, 0x00}},
      {"a\\.b", true, {0x6A, 0x61, 0x01, 0x62, 0x00}},
  };
  for (const auto& c : cases) {
    // The bytes are j, then the path with \x01 between segments, then a closing 0. Without expand
    // an escaped dot stays a literal dot, while with expand it splits too.
    const Term t = Term::for_json_path(Field{0}, c.path, c.expand);
    EXPECT_EQ(Bytes(t.as_bytes().begin(), t.as_bytes().end()), c.bytes) << c.path;
  }
  JsonPathWriter w(true);
  w.push("a");
  // Built with true, the writer splits b.c at its dot into two segments.
  w.push("b.c");
  w.push("d");
  EXPECT_EQ(w.as_str(), "a\x01" "b\x01" "c\x01" "d");
  w.pop();
  EXPECT_EQ(w.as_str(), "a\x01" "b\x01" "c");
  w.pop();
  w.pop();
  w.pop();  // more pops than pushes: nothing happens
  EXPECT_EQ(w.as_str(), "");
  // The field name keeps its dot as given, while the path is split with \x01.
  EXPECT_EQ(json_column_name("x.y", "a.b", false), "x.y\x01" "a\x01" "b");
}

TEST(JsonPathTest, infers_the_leaf_of_query_text) {
  const Term path = Term::for_json_path(Field{0}, "k", false);
  auto leaf = [&](std::string_view text) -> std::optional<std::pair<TermType, Bytes>> {
    auto t = json_term_from_text(path, text, false);
    if (!t) return std::nullopt;
    return std::pair{*t->json_value_type(), t->json_value_bytes()};
  };
  auto i64 = [](std::int64_t v) { return std::pair{TermType::I64, value_bytes(Term::for_i64(Field{0}, v))}; };
  auto u64 = [](std::uint64_t v) { return std::pair{TermType::U64, value_bytes(Term::for_u64(Field{0}, v))}; };
  const auto date = std::pair{TermType::Date, value_bytes(Term::for_i64(Field{0}, 1704164645000000000))};
  // Both texts name the same instant, so the offset is applied and the value is stored as UTC
  // nanoseconds.
  EXPECT_EQ(leaf("2024-01-02T03:04:05Z"), date);
  EXPECT_EQ(leaf("2024-01-02T11:04:05+08:00"), date);
  EXPECT_EQ(leaf("12"), i64(12));
  EXPECT_EQ(leaf("-3"), i64(-3));
  // One above the i64 maximum falls back to U64.
  EXPECT_EQ(leaf("9223372036854775808"), u64(9223372036854775808ULL));
  // An exponent with an integral result still gives I64.
  EXPECT_EQ(leaf("1e3"), i64(1000));
  EXPECT_EQ(leaf("1.5"), (std::pair{TermType::F64, value_bytes(Term::for_f64(Field{0}, 1.5))}));
  EXPECT_EQ(leaf("true"), (std::pair{TermType::Bool, value_bytes(Term::for_bool(Field{0}, true))}));
  // Only lowercase true counts as a bool, and text that parses as nothing yields no term.
  for (std::string_view absent : {"TRUE", "abc", "", "+-1"}) EXPECT_FALSE(leaf(absent)) << absent;
  // With the last argument true the date is cut to whole seconds, so 1.5 s becomes 1e9 ns.
  auto truncated = json_term_from_text(path, "1970-01-01T00:00:01.5Z", true);
  EXPECT_EQ(truncated->json_value_bytes(), value_bytes(Term::for_i64(Field{0}, 1000000000)));
}

TEST(JsonPathTest, json_accessors_on_other_terms) {
  // JSON accessors give nothing on non-JSON terms, but json_value_bytes falls back to the plain
  // value bytes.
  EXPECT_FALSE(Term::for_i64(Field{0}, 1).json_value_type());
  EXPECT_FALSE(Term::for_i64(Field{0}, 1).json_path_bytes());
  EXPECT_EQ(Term::for_json_path(Field{0}, "", false).json_path_bytes()->size(), 0u);
  EXPECT_EQ(Term::for_u64(Field{0}, 1).json_value_bytes(), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
}

}  // namespace
}  // namespace sorvik
