/*
 * Checks the comparison helpers against tables of cases. normalize_for_compare reduces markup,
 * dice notation and white space to one canonical text. str_similarity scores two texts, and texts
 * that normalize alike score exactly 1.0.
 */
#include "common/src/ast/compare.h"

#include <gtest/gtest.h>

#include <string>

namespace orvel::common {
namespace {

// A one-number roll such as "[6]" gains a lower bound of 0. A bold result followed by a small
// range reduces to the range alone. Other tags are dropped, entities are decoded and blank-line
// runs shrink to one blank line, while U+3000 and U+00A0 are kept as text.
TEST(NormalizeForCompare, canonical_forms) {
  const std::pair<const char*, const char*> cases[] = {
      {"[6]", "[0,6]"},
      {"<b>3</b><small>[0,6]</small>", "[0,6]"},
      {"[-3]", "[0,-3]"},
      {"roll [6] and [20]", "roll [0,6] and [0,20]"},
      {"[\u0663]", "[0,\u0663]"},  // any decimal digit
      {"[a6]", "[a6]"},
      {"[1,100]", "[1,100]"},
      {"<b>42</b><small>[1,100]</small>", "[1,100]"},
      {"<B>42</B><SMALL>[1,100]</SMALL>", "[1,100]"},
      {"<b>x\ny</b><small>[1,2]</small>", "[1,2]"},
      {"<b>bold</b> text", "bold text"},
      {"\n\n  a  \n\n b \n\n", "a\n\nb"},
      {"a<br>\n<br>b", "a\n\nb"},
      {"\u3000indented\n\u3000line", "\u3000indented\n\u3000line"},
      {"a\rb", "a\nb"},  // HTML reads a carriage return as a line feed
      {"\u00A0a\u00A0", "\u00A0a\u00A0"},
      {"&amp; [h]x[/h] &gt;&gt;No.1", "& x >>No.1"},
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_for_compare(in), want) << in;
}

TEST(StrSimilarity, scores) {
  const struct {
    const char* a;
    const char* b;
    double want;
  } cases[] = {
      {"[6]", "<b>3</b><small>[0,6]</small>", 1.0},
      {"<b>a</b> b  ", "a <span>b</span>", 1.0},
      {"line one  \nline two", "line one\n  line two\n", 1.0},
      {"", "", 1.0},
      {"", "x", 0.0},
      {"x", "<p> </p>", 0.0},
      {"MARTHA", "MARHTA", 0.9611},
      {"中文测试", "中文测验", 0.8833},
  };
  // The tolerance of 5e-5 lets four-decimal expectations such as 0.9611 stand for the exact score.
  for (const auto& c : cases) EXPECT_NEAR(str_similarity(c.a, c.b), c.want, 5e-5) << c.a << " / " << c.b;
  // Both sides normalize to "[0,6]", so the score must be exactly 1.0, not merely near it.
  EXPECT_EQ(str_similarity("[6]", "<b>3</b><small>[0,6]</small>"), 1.0);
  EXPECT_GE(str_similarity("\xff\xfe", "\xc3"), 0.0);  // bad bytes score, never fault
}

}  // namespace
}  // namespace orvel::common
