#include "core/src/grpc/answer.h"

#include <gtest/gtest.h>

#include <string>

namespace orvel::core::rpc {
namespace {

TEST(AnswerHeaders, carry_the_status_as_trailers_or_trailers_only) {
  const RpcStatus with_message{code::kInvalidArgument, "坏 #1", {{"x-extra", "v"}}};
  const RpcStatus ok{code::kOk, "", {}};
  // 500 CJK characters take 4,500 bytes encoded: more than is sent.
  std::string long_text;
  for (int i = 0; i < 500; ++i) long_text += "图";
  const RpcStatus long_message{code::kInternal, long_text, {}};
  std::string sent;
  for (int i = 0; i < 445; ++i) sent += "%E5%9B%BE";
  sent += "%E2%80%A6(%E5%B7%B2%E6%88%AA%E6%96%AD%EF%BC%8C%E5%85%B1%20500%20%E5%AD%97%E7%AC%A6)";
  const struct {
    const char* name;
    HeaderList headers;
    HeaderList expected;
  } cases[] = {
      {"answer headers", answer_headers(), {{":status", "200"}, {"content-type", "application/grpc"}}},
      {"trailers of a success", status_headers(ok, false), {{"grpc-status", "0"}}},
      {"trailers with a message and metadata",
       status_headers(with_message, false),
       {{"x-extra", "v"}, {"grpc-status", "3"}, {"grpc-message", "%E5%9D%8F%20%231"}}},
      {"trailers-only",
       status_headers(with_message, true),
       {{":status", "200"},
        {"content-type", "application/grpc"},
        {"x-extra", "v"},
        {"grpc-status", "3"},
        {"grpc-message", "%E5%9D%8F%20%231"}}},
      {"a long message, sent cut",
       status_headers(long_message, true),
       {{":status", "200"},
        {"content-type", "application/grpc"},
        {"grpc-status", "13"},
        {"grpc-message", sent}}},
      {"unknown path",
       unimplemented_headers(),
       {{":status", "200"}, {"grpc-status", "12"}, {"content-type", "application/grpc"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.headers, c.expected) << c.name;
}

TEST(AnswerQueue, hands_out_frames_in_order_across_reads_of_any_size) {
  AnswerQueue queue;
  queue.push("abc");
  queue.push("");
  queue.push("defgh");
  std::string taken;
  std::uint8_t buf[3];
  for (std::size_t want : {2u, 3u, 1u, 3u, 3u}) {
    const std::size_t n = queue.take(std::span<std::uint8_t>(buf, want));
    taken.append(reinterpret_cast<const char*>(buf), n);
  }
  EXPECT_EQ(taken, "abcdefgh");
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.take(std::span<std::uint8_t>(buf, 3)), 0u);
}

TEST(AnswerQueue, keeps_the_first_final_status) {
  AnswerQueue queue;
  EXPECT_FALSE(queue.completed());
  queue.complete({code::kInternal, "first", {}});
  queue.complete({code::kOk, "", {}});
  EXPECT_TRUE(queue.completed());
  EXPECT_EQ(queue.final_status(), (RpcStatus{code::kInternal, "first", {}}));
}

}  // namespace
}  // namespace orvel::core::rpc
