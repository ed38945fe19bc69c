/*
 * Tests the lenient readers that turn one parsed JSON value into a bool, an i32 or a u32. Each
 * table pairs JSON text with either the value the reader must return or its exact error text.
 * `check` parses the text, runs the reader and compares the outcome. The tables show which shapes
 * each reader accepts: numbers, numeric strings and words in any letter case. They also show which
 * shapes fail, and whether the failure is a range message, a digit message or the untagged-choice
 * text.
 */
#include "core/src/models/api/lenient.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <variant>

namespace orvel::core::models::api {
namespace {

// The JSON text of one value, and what the reader makes of it: a value or
// the exact error text.
template <typename T>
struct ValueCase {
  // JSON source text. It goes through `json()` first, so a malformed literal is reported as a test
  // failure instead of reaching the reader.
  std::string json;
  // Holding T means the reader must succeed with that value; holding a string means it must fail
  // with exactly that text.
  std::variant<T, std::string> want;
};

base::JsonValue json(const std::string& text) {
  auto v = base::parse_json(text);
  // The failure is recorded, but the loop still gets a default JsonValue, so one bad literal does
  // not hide the rest of the table.
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : base::JsonValue();
}

// Read must return something with has_value(), operator* and error(). A failed ASSERT returns from
// `check`, so the first case of the wrong kind ends the table.
template <typename T, typename Read>
void check(const std::vector<ValueCase<T>>& cases, Read read) {
  for (const auto& c : cases) {
    auto got = read(json(c.json));
    if (std::holds_alternative<T>(c.want)) {
      ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error();
      EXPECT_EQ(*got, std::get<T>(c.want)) << c.json;
    } else {
      ASSERT_FALSE(got.has_value()) << c.json;
      EXPECT_EQ(got.error(), std::get<std::string>(c.want)) << c.json;
    }
  }
}

// Used when the input was read as an integer, or as a string holding one, e.g. 2 or "-1".
const std::string kNotOneOrZero = "The number is neither 1 nor 0";
// Used when the value was read as a float, including integers too large for i64 and strings such
// as "inf" or "NaN".
const std::string kNotOneOrZeroFloat = "The number is neither 1.0 nor 0.0";
// Choice text for shapes that are neither number, string nor bool: null, arrays and objects.
const std::string kNoBool = "data did not match any variant of untagged enum AnythingOrBool";
// Choice text for JSON numbers that are floats or outside the target range, and for null, bools
// and arrays.
const std::string kNoInt = "data did not match any variant of untagged enum StringOrInt";

// A string is tried as a number before it is tried as a word. So "0001", "+1" and "1e0" all read
// as 1, while "+-1" is no number and falls through to the word check. Words match in any letter
// case but without trimming, so " true" fails and its two spaces show in the message.
TEST(LenientBool, reads_every_shape_of_a_flag) {
  check<bool>(
      {
          {"true", true},
          {"false", false},
          {"0", false},
          {"1", true},
          {"1.0", true},
          {"-0.0", false},
          {"-0", false},  // the integer minus zero is the float minus zero
          {"0.0", false},
          {"1.0000000000000002", kNotOneOrZeroFloat},
          {"0.5", kNotOneOrZeroFloat},
          {"2", kNotOneOrZero},
          {"-1", kNotOneOrZero},
          {"18446744073709551615", kNotOneOrZeroFloat},  // beyond i64: read as a float
          {R"("1")", true},
          {R"("+1")", true},
          {R"("0001")", true},
          {R"("0")", false},
          {R"("-0")", false},
          {R"("TRUE")", true},
          {R"("False")", false},
          {R"("0.0")", false},
          {R"("1e0")", true},
          {R"("-1")", kNotOneOrZero},
          {R"("2")", kNotOneOrZero},
          {R"("inf")", kNotOneOrZeroFloat},
          {R"("NaN")", kNotOneOrZeroFloat},
          {R"("yes")", "Could not parse boolean from a string: yes"},
          {R"(" true")", "Could not parse boolean from a string:  true"},
          {R"("")", "Could not parse boolean from a string: "},
          {R"("+-1")", "Could not parse boolean from a string: +-1"},
          {"null", kNoBool},
          {"[]", kNoBool},
          {"{}", kNoBool},
      },
      read_lenient_bool);
}

// String input is checked digit by digit: no surrounding blanks, and a bare sign is rejected.
// "99999999999x" reports overflow, because the overflow is found before the bad character. Numbers
// outside i32, and any float such as 42.0 or -0, fail with the choice text instead of a range
// message.
TEST(LenientInt, reads_a_signed_field) {
  check<std::int32_t>(
      {
          {R"("42")", 42},
          {"42", 42},
          {R"("+42")", 42},
          {R"("-2147483648")", std::numeric_limits<std::int32_t>::min()},
          {"-2147483648", std::numeric_limits<std::int32_t>::min()},
          {R"(" 42")", "invalid digit found in string"},
          {R"("42 ")", "invalid digit found in string"},
          {R"("4x2")", "invalid digit found in string"},
          {R"("-")", "invalid digit found in string"},
          {R"("")", "cannot parse integer from empty string"},
          {R"("2147483648")", "number too large to fit in target type"},
          {R"("-2147483649")", "number too small to fit in target type"},
          {R"("99999999999x")", "number too large to fit in target type"},
          {"2147483648", kNoInt},
          {"-2147483649", kNoInt},
          {"42.0", kNoInt},
          {"-0", kNoInt},  // a float, not the integer 0
          {"null", kNoInt},
          {"true", kNoInt},
          {"[]", kNoInt},
      },
      read_lenient_i32);
}

// For the unsigned reader a minus sign inside a string counts as an invalid digit, while a
// negative JSON number fails the choice.
TEST(LenientInt, reads_an_unsigned_field) {
  check<std::uint32_t>(
      {
          {R"("4294967295")", 4294967295u},
          {"4294967295", 4294967295u},
          {R"("-1")", "invalid digit found in string"},
          {R"("4294967296")", "number too large to fit in target type"},
          {"-1", kNoInt},
          {"-0", kNoInt},
          {"4294967296", kNoInt},
      },
      read_lenient_u32);
}

}  // namespace
}  // namespace orvel::core::models::api
