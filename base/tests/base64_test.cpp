/*
 * Checks base64_decode against a table: each case is either a text with the bytes it decodes to or
 * a text with the exact debug text of its error. The cases show that padding is required, that
 * only the standard alphabet is accepted, and that a last symbol carrying unused non-zero bits is
 * refused, so only one text decodes to each byte string.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace orvel::base {
namespace {

struct DecodeCase {
  std::string text;
  std::string bytes;  // when accepted
  // Empty for an accepted text; `bytes` is not looked at when this is set.
  std::string error;  // debug text when refused
};

TEST(Base64Decode, accepts_canonical_texts_and_names_each_fault) {
  // Error offsets count from zero: in "YW!j" the bad character is at 2.
  const DecodeCase cases[] = {
      {"", "", ""},
      {"YQ==", "a", ""},
      {"YWI=", "ab", ""},
      {"YWJj", "abc", ""},
      {"+/+/", "\xfb\xff\xbf", ""},
      {"YWJjZA==", "abcd", ""},
      {"YQ", "", "InvalidPadding"},
      {"YWI", "", "InvalidPadding"},
      {"YQ=", "", "InvalidPadding"},
      {"YWJj=", "", "InvalidPadding"},
      {"YQ===", "", "InvalidPadding"},
      {"Y", "", "InvalidLength(1)"},
      {"YWJjZ", "", "InvalidLength(5)"},
      {"YW!j", "", "InvalidByte(2, 33)"},
      {"YQ=a", "", "InvalidByte(2, 61)"},
      {"YW-j", "", "InvalidByte(2, 45)"},
      {"YR==", "", "InvalidLastSymbol(1, 82)"},
      {"YWJ=", "", "InvalidLastSymbol(2, 74)"},
  };
  for (const auto& c : cases) {
    const auto r = base64_decode(c.text);
    if (c.error.empty()) {
      // ASSERT ends the test at the first wrong case, so the next line never dereferences a failed
      // result.
      ASSERT_TRUE(r) << c.text << ": " << r.error().debug();
      EXPECT_EQ(std::string(r->begin(), r->end()), c.bytes) << c.text;
    } else {
      // Likewise checked first, so that error() is only read from a failed result.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().debug(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace orvel::base
