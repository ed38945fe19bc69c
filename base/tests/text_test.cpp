/*
 * Table tests for the text helpers: trimming by the White_Space property, UTF-8 validation and
 * lossy repair, and three cutting functions. truncate_body_for_log and truncate_chars limit
 * characters of the trimmed text; cut_echoed_value limits bytes of the raw text.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

#include "base/testing/repeat.h"

namespace orvel::base {
namespace {

using testing::repeat;

// U+200B is not White_Space, so the zero-width case comes back unchanged.
TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  abc\t\n", "abc"},
      {"\u3000中文\u3000", "中文"},
      {"\u00a0\u2003x y\u2029", "x y"},
      {"\u200bzero-width\u200b", "\u200bzero-width\u200b"},  // not White_Space
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Text, Utf8Validation) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"plain", true},
      {"中文🙂", true},
      {"\xC0\xAF", false},          // overlong slash
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE4\xB8", false},          // cut sequence
      {"\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  // The lone 0x80 byte becomes one U+FFFD and the bytes around it stay.
  EXPECT_EQ(to_valid_utf8_lossy("a\x80" "b"), "a\uFFFDb");
}

// The limit counts characters, not bytes: 1999 'a' plus two emoji is 2001 characters, so one emoji
// is kept.
TEST(Text, TruncateBodyForLogAroundTheLimit) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string c2000 = repeat("字", 2000);
  const Case cases[] = {
      {c2000, c2000},
      {"  " + c2000 + "\n", c2000},  // trimming brings it to the limit
      {repeat("字", 2001), c2000 + "…(已截断，共 2001 字符)"},
      {repeat("a", 1999) + "🙂🙂", repeat("a", 1999) + "🙂…(已截断，共 2001 字符)"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_body_for_log(c.in), c.out);
}

TEST(Text, CutEchoedValue) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The limit is 256 bytes. For 254 'a' and two emoji, byte 256 falls inside the first emoji
  // (bytes 254 to 257), so the cut backs up to 254. For 252 'a', the first emoji ends at byte 255,
  // so it is kept.
  const std::string a256 = repeat("a", 256);
  // 300 continuation bytes count as 0 characters, and the back-up stops after three steps, at 253.
  // With 255 'a' and ten 0xE5 bytes, byte 256 is a lead byte, so one 0xE5 is kept, and 255 + 10 =
  // 265 characters are counted.
  const Case cases[] = {
      {"", ""},
      {"  ../etc  ", "  ../etc  "},  // quoted as received
      {a256, a256},
      {a256 + "b", a256 + "…(已截断，共 257 字符)"},
      // 85 characters of three bytes end at byte 255; the 86th would cross the limit.
      {repeat("图", 1000), repeat("图", 85) + "…(已截断，共 1000 字符)"},
      {repeat("a", 254) + "🙂🙂", repeat("a", 254) + "…(已截断，共 256 字符)"},
      {repeat("a", 252) + "🙂🙂", repeat("a", 252) + "🙂…(已截断，共 254 字符)"},
      // Malformed bytes are cut by the same rule and never read past the value.
      {repeat("\x80", 300), repeat("\x80", 253) + "…(已截断，共 0 字符)"},
      {repeat("a", 255) + repeat("\xE5", 10), repeat("a", 255) + "\xE5…(已截断，共 265 字符)"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_echoed_value(c.in), c.out) << c.in.size();
}

TEST(Text, TruncateChars) {
  // A cut text ends in a bare "…" with no count, and trimming happens before counting.
  EXPECT_EQ(truncate_chars(repeat("x", 31), 30), repeat("x", 30) + "…");
  EXPECT_EQ(truncate_chars(repeat("x", 30), 30), repeat("x", 30));
  EXPECT_EQ(truncate_chars("  abc  ", 30), "abc");
  EXPECT_EQ(truncate_chars("一二三四", 2), "一二…");
}

}  // namespace
}  // namespace orvel::base
