#include "core/src/grpc/status.h"

#include <gtest/gtest.h>

namespace orvel::core::rpc {
namespace {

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
