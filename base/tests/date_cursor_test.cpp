/*
 * Tests DateCursor, which reads digit runs, fractional seconds, UTC offsets and single characters
 * from a date-time text. Each case builds a fresh cursor, makes one read, and compares both the
 * result and rest(). This pins down how much a read consumes, and that a failed read consumes
 * nothing.
 */
#include "base/date_cursor.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvel::base {
namespace {

TEST(DateCursor, number_reads_up_to_its_width_and_consumes_nothing_when_short) {
  struct Case {
    std::string text;
    std::size_t min, max;
    std::optional<std::int64_t> value;
    std::string rest;
  };
  // Traced: "20245" with width 4..4 stops after four digits and leaves "5". "202-" has fewer
  // digits than the minimum of 4, so it yields nothing and keeps the whole text.
  const Case cases[] = {
      {"2024-", 4, 4, 2024, "-"},
      {"202-", 4, 4, std::nullopt, "202-"},
      {"20245", 4, 4, 2024, "5"},
      {"7:", 1, 2, 7, ":"},
      {"07:", 1, 2, 7, ":"},
      {"123", 1, 2, 12, "3"},
      {":", 1, 2, std::nullopt, ":"},
      {"", 1, 9, std::nullopt, ""},
      {"999999999", 1, 9, 999999999, ""},
  };
  for (const auto& c : cases) {
    DateCursor cursor(c.text);
    EXPECT_EQ(cursor.number(c.min, c.max), c.value) << c.text;
    EXPECT_EQ(cursor.rest(), c.rest) << c.text;
  }
}

TEST(DateCursor, fraction_counts_nine_digits_as_nanoseconds) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> nanos;
    std::string rest;
  };
  // Digits past the ninth are consumed but dropped, so "1234567891234" gives 123456789 and leaves
  // nothing behind.
  const Case cases[] = {
      {"5Z", 500000000, "Z"},
      {"123456789", 123456789, ""},
      {"1234567891234", 123456789, ""},
      {"000000001+", 1, "+"},
      {"Z", std::nullopt, "Z"},
  };
  for (const auto& c : cases) {
    DateCursor cursor(c.text);
    EXPECT_EQ(cursor.fraction_nanos(), c.nanos) << c.text;
    EXPECT_EQ(cursor.rest(), c.rest) << c.text;
  }
}

TEST(DateCursor, utc_offset_in_each_form_and_out_of_range) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> seconds;
  };
  // An offset is accepted only as a sign, two-digit hours, a colon and two-digit minutes, with
  // hours under 24 and minutes under 60. For example, "-05:30" is -19800 seconds.
  const Case cases[] = {
      {"Z", 0},           {"z", 0},           {"+08:00", 8 * 3600}, {"-05:30", -(5 * 3600 + 30 * 60)},
      {"+23:59", 86340},  {"+24:00", std::nullopt}, {"+08:60", std::nullopt}, {"+0800", std::nullopt},
      {"+8:00", std::nullopt}, {"08:00", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    DateCursor cursor(c.text);
    EXPECT_EQ(cursor.utc_offset(), c.seconds) << c.text;
    // A failed offset leaves the text for another reading.
    if (c.seconds) {
      EXPECT_TRUE(cursor.at_end()) << c.text;
    } else {
      EXPECT_EQ(cursor.rest(), c.text) << c.text;
    }
  }
}

TEST(DateCursor, single_characters_and_blank_runs) {
  // eat is case sensitive, so 't' misses the leading "T". peek('1') only looks without consuming,
  // which is why advance(1) is needed before rest() shows "2".
  DateCursor cursor("T \t\n12");
  EXPECT_FALSE(cursor.eat('t'));
  EXPECT_FALSE(cursor.blanks());
  EXPECT_TRUE(cursor.eat_any("Tt "));
  EXPECT_TRUE(cursor.blanks());
  EXPECT_TRUE(cursor.digit_here());
  EXPECT_TRUE(cursor.peek('1'));
  cursor.advance(1);
  EXPECT_EQ(cursor.rest(), "2");
  EXPECT_FALSE(cursor.eat_any("abc"));
  EXPECT_TRUE(cursor.eat('2'));
  EXPECT_TRUE(cursor.at_end());
  EXPECT_FALSE(cursor.eat_any(" "));
  EXPECT_FALSE(cursor.digit_here());
}

}  // namespace
}  // namespace orvel::base
