/*
 * Tests the strict JSON reader and the writers. parse_json returns either a value or an error
 * whose text names a line and column, and options set the nesting limit and whether repeated keys
 * are refused. Numbers keep separate unsigned, signed and floating kinds, and objects keep key
 * order. Compact output that is read back and written again stays unchanged. event_line flattens
 * an object payload into one line headed by an "event" member.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/text.h"

namespace orvel::base {
namespace {

struct ErrorCase {
  std::string text;
  std::string error;  // message with position
};

TEST(JsonReader, RefusesMalformedInputWithExactPositions) {
  // Columns count from 1. For "   " the end comes at column 4, one past the last space. In the
  // duplicate case, column 8 is where the second "a" key begins. A leading byte-order mark is
  // refused rather than skipped.
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"   ", "EOF while parsing a value at line 1 column 4"},
      {"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 8"},
      {"{\"a\":{\"b\":1,\n  \"b\":2}}", "duplicate field `b` at line 2 column 3"},
      {"[1,2] x", "trailing characters at line 1 column 7"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{\"a\":1,\n \"b\":}", "expected value at line 2 column 6"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 5"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 2"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 2"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 2"},
      {"\"\xff\"", "invalid UTF-8 at line 1 column 2"},
      {"\"\xe4\xb8\"", "invalid UTF-8 at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 3"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 4"},
      {"nul!", "expected value at line 1 column 4"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},  // no BOM
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
}

// 128 nested arrays parse, while 129 fail at the column of the 129th bracket. With max_depth = 2,
// an object holding an array passes, but an array inside that array does not.
TEST(JsonReader, DepthLimit) {
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse_json(nested(128)).has_value());
  auto r = parse_json(nested(129));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "recursion limit exceeded at line 1 column 129");
  // Far deeper input fails the same way, without exhausting the stack.
  EXPECT_FALSE(parse_json(std::string(1000000, '[')).has_value());
  JsonParseOptions shallow;
  shallow.max_depth = 2;
  EXPECT_TRUE(parse_json("{\"a\":[1]}", shallow).has_value());
  EXPECT_FALSE(parse_json("{\"a\":[[1]]}", shallow).has_value());
}

TEST(JsonReader, KeepsNumberKindsApart) {
  struct Case {
    std::string text;
    JsonType type;
  };
  // Unsigned integers that fit 64 bits are kU64, and negative integers that fit are kI64.
  // Everything else, including -0, fractions, exponents and overflow, is kF64. kNull here only
  // marks a text that must be refused.
  const Case cases[] = {
      {"0", JsonType::kU64},
      {"18446744073709551615", JsonType::kU64},
      {"18446744073709551616", JsonType::kF64},
      {"-1", JsonType::kI64},
      {"-0", JsonType::kF64},
      {"-00", JsonType::kNull},  // refused: a leading zero
      {"-9223372036854775808", JsonType::kI64},
      {"-9223372036854775809", JsonType::kF64},
      {"1.0", JsonType::kF64},
      {"1e2", JsonType::kF64},
      {"-2.5E-3", JsonType::kF64},
      {"1e-400", JsonType::kF64},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    if (c.type == JsonType::kNull) {
      EXPECT_FALSE(r.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->type(), c.type) << c.text;
  }
  // -0 is kept as a float so that its sign bit survives; as an integer it would be plain 0.
  EXPECT_TRUE(std::signbit(parse_json("-0")->as_f64()));
  EXPECT_EQ(parse_json("[-0]")->as_array()[0].type(), JsonType::kF64);
  EXPECT_EQ(parse_json("18446744073709551615")->as_u64(), 18446744073709551615ull);
  EXPECT_EQ(parse_json("-9223372036854775808")->as_i64(), INT64_MIN);
  EXPECT_DOUBLE_EQ(parse_json("-2.5E-3")->as_f64(), -0.0025);
}

TEST(JsonReader, StringsEscapesAndOrder) {
  auto v = parse_json("{\"z\":\"\\u4e2d\\ud83d\\ude42\\n\",\"a\":[true,null,false],\"中\":\"文\"}");
  ASSERT_TRUE(v.has_value());
  const auto& o = v->as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].first, "z");  // order kept
  EXPECT_EQ(o[0].second.as_string(), "中🙂\n");
  EXPECT_EQ(o[2].first, "中");
  EXPECT_EQ(v->find("a")->as_array().size(), 3u);
  EXPECT_EQ(v->find("missing"), nullptr);
  // pos() is where the member's value begins: the array after "a": starts at column 33.
  EXPECT_EQ(v->find("a")->pos().column, 33u);
}

TEST(JsonReader, DuplicatesKeptWhenAsked) {
  JsonParseOptions keep;
  keep.reject_duplicate_keys = false;
  auto v = parse_json("{\"a\":1,\"a\":2}", keep);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->as_object().size(), 2u);
  // Large objects use the set path.
  std::string big = "{";
  // Keys k0 to k39 are all distinct, so the final k7 is the only repeat the reader has to catch.
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":1,";
  big += "\"k7\":2}";
  EXPECT_EQ(parse_json(big).error().message, "duplicate field `k7`");
}

TEST(JsonReader, PrefixStopsAfterTheValue) {
  std::size_t consumed = 0;
  auto v = parse_json_prefix("  {\"a\":1} trailing", &consumed);
  ASSERT_TRUE(v.has_value());
  // consumed stops right after the closing brace: the two leading spaces plus the seven characters
  // of {"a":1} make 9, and the trailing text is left unread.
  EXPECT_EQ(consumed, 9u);
}

TEST(JsonWriter, CompactEscapesExactly) {
  JsonValue v(JsonObject{
      {"s", JsonValue("q\" b\\ \b\f\n\r\t \x01\x1f 中")},
      {"n", JsonValue(std::int64_t{-3})},
      {"u", JsonValue(std::uint64_t{18446744073709551615ull})},
      {"f", JsonValue(1.0)},
      {"g", JsonValue(0.1)},
      {"a", JsonValue(JsonArray{})},
      {"o", JsonValue(JsonObject{})},
      {"x", JsonValue(nullptr)},
  });
  EXPECT_EQ(to_json_compact(v),
            "{\"s\":\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f 中\",\"n\":-3,"
            "\"u\":18446744073709551615,\"f\":1.0,\"g\":0.1,\"a\":[],\"o\":{},\"x\":null}");
}

TEST(JsonWriter, PrettyUsesTwoSpaces) {
  JsonValue v(JsonObject{{"segments", JsonValue(JsonArray{})},
                         {"list", JsonValue(JsonArray{JsonValue(1), JsonValue(JsonObject{{"k", JsonValue(true)}})})}});
  // Empty arrays print as [] on one line. Other containers put each member on its own line, two
  // spaces deeper per level.
  EXPECT_EQ(to_json_pretty(v),
            "{\n  \"segments\": [],\n  \"list\": [\n    1,\n    {\n      \"k\": true\n    }\n  ]\n}");
}

TEST(JsonWriter, WriteReadWriteIsAFixedPoint) {
  const char* texts[] = {
      "{\"a\":[1,-2,3.5,1e+300,\"x\\u0000y\",{\"b\":null}],\"c\":false}",
      "[[],{},\"中文\\\"\",18446744073709551615,-9223372036854775808]",
  };
  for (const char* t : texts) {
    auto first = to_json_compact(*parse_json(t));
    auto second = to_json_compact(*parse_json(first));
    EXPECT_EQ(first, second);
  }
}

TEST(EventLine, SortsMembersAndRefusesNonObjects) {
  JsonValue ready(JsonObject{
      {"search", JsonValue(JsonObject{{"writable", JsonValue(false)}, {"available", JsonValue(true)}})},
      {"port", JsonValue(40000)},
      {"host", JsonValue("::1")},
  });
  // The members after "event" come out sorted by key, nested objects included, although the
  // payload was built in a different order.
  EXPECT_EQ(*event_line("ready", ready),
            "{\"event\":\"ready\",\"host\":\"::1\",\"port\":40000,"
            "\"search\":{\"available\":true,\"writable\":false}}");
  JsonValue fatal(JsonObject{{"reason", JsonValue("line1\n\"quoted\" 中文")}});
  EXPECT_EQ(*event_line("fatal_error", fatal),
            "{\"event\":\"fatal_error\",\"reason\":\"line1\\n\\\"quoted\\\" 中文\"}");
  // A null payload and an empty object both give a line holding only the event. Any other
  // non-object payload is refused, and the error names the kind it got.
  EXPECT_EQ(*event_line("x", JsonValue(nullptr)), "{\"event\":\"x\"}");
  EXPECT_EQ(*event_line("x", JsonValue(JsonObject{})), "{\"event\":\"x\"}");
  struct Case {
    JsonValue payload;
    const char* error;
  };
  const Case bad[] = {
      {JsonValue(JsonArray{}), "can only flatten structs and maps (got a sequence)"},
      {JsonValue(true), "can only flatten structs and maps (got a boolean)"},
      {JsonValue(3), "can only flatten structs and maps (got an integer)"},
      {JsonValue("s"), "can only flatten structs and maps (got a string)"},
  };
  for (const auto& c : bad) EXPECT_EQ(event_line("x", c.payload).error(), c.error);
}

TEST(EventLine, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // A state path on Linux may hold any bytes; the line stays UTF-8 JSON.
  JsonValue fatal(JsonObject{{"reason", JsonValue("open /tmp/\xff\xfe/orvel: 中文")}});
  const std::string line = *event_line("fatal_error", fatal);
  // Each invalid byte becomes its own U+FFFD, so the two bytes give two replacement characters,
  // and the line still parses back.
  EXPECT_EQ(line, "{\"event\":\"fatal_error\",\"reason\":\"open /tmp/\uFFFD\uFFFD/orvel: 中文\"}");
  EXPECT_TRUE(is_valid_utf8(line));
  EXPECT_EQ(parse_json(line)->find("reason")->as_string(), "open /tmp/\uFFFD\uFFFD/orvel: 中文");
}

}  // namespace
}  // namespace orvel::base
