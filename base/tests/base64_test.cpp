#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvel::base {
namespace {

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(Base64, DecodesCanonicalTexts) {
  struct Case {
    std::string text, bytes;
  };
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
      {"AAEC", std::string("\0\1\2", 3)},
  };
  for (const auto& c : cases) {
    auto decoded = decode_base64(c.text);
    ASSERT_TRUE(decoded) << c.text << ": " << base64_error_text(decoded.error());
    EXPECT_EQ(as_text(*decoded), c.bytes) << c.text;
  }
}

TEST(Base64, RefusesNonCanonicalTextsWithTheirFault) {
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"Zm9v!", "InvalidByte(4, 33)"},
      {"Zm-v", "InvalidByte(2, 45)"},   // the URL alphabet is not this one
      {"Zg==Zg==", "InvalidByte(4, 90)"},  // symbols after padding
      {"Zm9 v", "InvalidByte(3, 32)"},
      {"Z", "InvalidLength(1)"},
      {"Zm9vY", "InvalidLength(5)"},
      {"Zg", "InvalidPadding"},           // padding missing
      {"Zm8", "InvalidPadding"},
      {"Zg=", "InvalidPadding"},
      {"Zm9v====", "InvalidPadding"},     // padding after a whole group
      {"Zh==", "InvalidLastSymbol(1, 104)"},  // stray bits below the byte
      {"Zm9=", "InvalidLastSymbol(2, 57)"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_base64(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(base64_error_text(decoded.error()), c.error) << c.text;
  }
}

}  // namespace
}  // namespace orvel::base
