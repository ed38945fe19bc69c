/*
 * Tests the helpers that prepare gRPC status text and headers: percent-encoding a message,
 * bounding it so its encoded form stays within kGrpcMessageEncodedLimit, parsing grpc-timeout
 * values, and building the status for an unsupported content encoding. Each test is a table of
 * inputs and expected outputs checked in one loop.
 */
#include "core/src/grpc/status.h"

#include <gtest/gtest.h>

#include "base/testing/repeat.h"

namespace orvel::core::rpc {
namespace {

// Printable ASCII passes through except space, the double quote, #, %, <, >, ?, backquote and
// braces. Every other byte, including each UTF-8 byte of non-ASCII text, becomes % followed by two
// uppercase hex digits.
TEST(GrpcMessage, percent_encodes_controls_non_ascii_and_the_reserved_characters) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", ""},
      {"plain-text_ok.:/|!'()*+,;=@[]\\^~&$", "plain-text_ok.:/|!'()*+,;=@[]\\^~&$"},
      {" \"#%<>?`{}", "%20%22%23%25%3C%3E%3F%60%7B%7D"},
      {std::string_view("\x00\x1f\x7f", 3), "%00%1F%7F"},
      {"失败", "%E5%A4%B1%E8%B4%A5"},
      {"a\nb", "a%0Ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode_grpc_message(c.in), c.out) << c.in;
}

using base::testing::repeat;

TEST(GrpcMessage, a_message_whose_encoded_form_is_too_long_is_cut_with_a_marker) {
  // The marker "…(已截断，共 NNNN 字符)" takes 84 encoded bytes with a
  // four-digit count, leaving 4,012 for the start of the message.
  const struct {
    std::string_view name;
    std::string in;
    std::string out;
  } cases[] = {
      {"empty", "", ""},
      {"short, as it is", "图片获取失败｜非法的图片路径参数: img=a b", "图片获取失败｜非法的图片路径参数: img=a b"},
      {"4,096 letters: at the limit", repeat("a", 4096), repeat("a", 4096)},
      {"4,097 letters", repeat("a", 4097), repeat("a", 4012) + "…(已截断，共 4097 字符)"},
      {"long CJK", repeat("图", 2000), repeat("图", 445) + "…(已截断，共 2000 字符)"},
      {"spaces, three encoded bytes each", repeat(" ", 5000), repeat(" ", 1337) + "…(已截断，共 5000 字符)"},
      {"CJK encoded to exactly the limit", repeat("图", 455) + "a", repeat("图", 455) + "a"},
      {"CJK one byte past the limit", repeat("图", 455) + "ab", repeat("图", 445) + "…(已截断，共 457 字符)"},
      // The room ends exactly after a character, then one byte into one.
      {"cut on a character's end", repeat("a", 7) + repeat("图", 2000),
       repeat("a", 7) + repeat("图", 445) + "…(已截断，共 2007 字符)"},
      {"cut inside a character", repeat("a", 8) + repeat("图", 2000),
       repeat("a", 8) + repeat("图", 444) + "…(已截断，共 2008 字符)"},
      {"four-byte characters", repeat("🙂", 2000), repeat("🙂", 334) + "…(已截断，共 2000 字符)"},
      // Bytes that are no UTF-8 are cut by the same rule, never read past.
      {"malformed bytes", repeat("\x80", 5000), repeat("\x80", 1335) + "…(已截断，共 0 字符)"},
  };
  // A CJK character is three UTF-8 bytes, or nine once encoded, so 445 of them take 4,005 of the
  // 4,012 bytes and a 446th would pass the limit. With 7 letters first, 7 + 4,005 is exactly
  // 4,012; with 8 letters, only 444 characters fit (8 + 3,996).
  for (const auto& c : cases) {
    const std::string got = bound_grpc_message(c.in);
    EXPECT_EQ(got, c.out) << c.name;
    // Whatever the cut, the encoded result must fit the limit.
    EXPECT_LE(percent_encode_grpc_message(got).size(), kGrpcMessageEncodedLimit) << c.name;
  }
}

// A timeout is one to eight digits followed by one unit letter: H, M, S, m, u or n. A lowercase s,
// a sign, a space, a missing part or nine digits gives nullopt, and an overflowing value
// saturates.
TEST(GrpcTimeout, parses_the_protocol_form_and_ignores_anything_else) {
  using std::chrono::nanoseconds;
  const struct {
    std::string_view in;
    std::optional<nanoseconds> out;
  } cases[] = {
      {"1H", nanoseconds(3'600'000'000'000)},
      {"2M", nanoseconds(120'000'000'000)},
      {"3S", nanoseconds(3'000'000'000)},
      {"250m", nanoseconds(250'000'000)},
      {"7u", nanoseconds(7'000)},
      {"99999999n", nanoseconds(99'999'999)},
      {"99999999H", nanoseconds::max()},  // saturates
      {"0S", nanoseconds(0)},
      {"123456789S", std::nullopt},  // nine digits
      {"S", std::nullopt},
      {"", std::nullopt},
      {"10", std::nullopt},
      {"10s", std::nullopt},
      {"-1S", std::nullopt},
      {"1 S", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_grpc_timeout(c.in), c.out) << c.in;
}

// Code 12 comes with a trailer that offers only identity; a name that is not valid UTF-8 is quoted
// as its decimal byte values.
TEST(GrpcEncoding, unsupported_encoding_quotes_text_or_bytes) {
  EXPECT_EQ(unsupported_encoding_status("gzip"),
            (RpcStatus{12,
                       "Content is compressed with `gzip` which isn't supported",
                       {{"grpc-accept-encoding", "identity"}}}));
  EXPECT_EQ(unsupported_encoding_status("a\xff").message,
            "Content is compressed with `[97, 255]` which isn't supported");
}

}  // namespace
}  // namespace orvel::core::rpc
