/*
 * Checks the core service's method table and its dispatcher: the number of methods, unique paths
 * and which ones stream, the exact-path lookup, what the base handler answers when called through
 * the table, and the length-prefixed frame with its size limit. run drives one method's coroutine
 * on a private io_context, so each call has finished before the test reads its outcome, and
 * method_named picks a table entry by name.
 */
#include "core/src/handlers/core_service.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <set>

namespace orvel::core::rpc {
namespace {

TEST(Dispatcher, has_fifty_methods_two_of_them_streaming) {
  // Fifty entries with fifty distinct paths means no two entries share a path; the streaming names
  // come out in table order, and the first and last paths pin both ends of that order.
  const auto methods = core_service_methods();
  ASSERT_EQ(methods.size(), 50u);
  std::set<std::string> paths;
  std::vector<std::string_view> streaming;
  for (const auto& m : methods) {
    paths.insert(m.path);
    if (m.server_streaming) streaming.push_back(m.name);
  }
  EXPECT_EQ(paths.size(), 50u);
  EXPECT_EQ(streaming, (std::vector<std::string_view>{"GetImage", "GetRandomCover"}));
  EXPECT_EQ(methods.front().path, "/core.v1.CoreService/Echo");
  EXPECT_EQ(methods.back().path, "/core.v1.CoreService/SetNoticeDismiss");
}

TEST(Dispatcher, only_exact_whole_paths_name_a_method) {
  CoreServiceDispatcher dispatcher(
      std::make_shared<const CoreServiceHandler>(make_base_handler()));
  // Matching is exact and case-sensitive: no prefix or extension match, no trailing or doubled
  // slash, no missing leading slash and no percent-decoding. Only a query after '?' is cut off, so
  // a target that starts with '?' leaves an empty path. Names that start alike, as GetThreadDetail
  // and GetThreadDetailPoOnly, each find their own entry.
  const struct {
    std::string_view target;
    const char* method;  // null: no method
  } cases[] = {
      {"/core.v1.CoreService/Echo", "Echo"},
      {"/core.v1.CoreService/Echo?x=1", "Echo"},
      {"/core.v1.CoreService/Echo?", "Echo"},
      {"/core.v1.CoreService/echo", nullptr},
      {"/core.v1.CoreService/Echo/", nullptr},
      {"/core.v1.CoreService/Ech", nullptr},
      {"/core.v1.CoreService/Echoo", nullptr},
      {"/core.v1.CoreService/%45cho", nullptr},
      {"//core.v1.CoreService/Echo", nullptr},
      {"/core.v1.CoreService//Echo", nullptr},
      {"core.v1.CoreService/Echo", nullptr},
      {"", nullptr},
      {"?/core.v1.CoreService/Echo", nullptr},
      {"/core.v1.CoreService/GetThreadDetail", "GetThreadDetail"},
      {"/core.v1.CoreService/GetThreadDetailPoOnly", "GetThreadDetailPoOnly"},
      {"/core.v1.CoreService/GetForumList", "GetForumList"},
      {"/core.v1.CoreService/GetForumThreadList", "GetForumThreadList"},
      {"/core.v1.CoreService/GetStorageMaintenanceStatus", "GetStorageMaintenanceStatus"},
  };
  for (const auto& c : cases) {
    const MethodEntry* m = dispatcher.find(c.target);
    if (c.method == nullptr) {
      EXPECT_EQ(m, nullptr) << c.target;
    } else {
      ASSERT_NE(m, nullptr) << c.target;
      EXPECT_EQ(m->name, c.method);
    }
  }
}

CallOutcome run(const MethodEntry& method, std::unique_ptr<google::protobuf::Message> request,
                std::shared_ptr<const CoreServiceHandler> handler) {
  asio::io_context io;
  CallOutcome outcome;
  // The completion handler checks that no exception left the coroutine and keeps the outcome;
  // io.run returns once the coroutine is done, so the outcome is set by the time it is returned.
  asio::co_spawn(io, method.invoke(std::move(handler), std::move(request), {}, CallLimits{}),
                 [&](std::exception_ptr e, CallOutcome o) {
                   ASSERT_FALSE(e);
                   outcome = std::move(o);
                 });
  io.run();
  return outcome;
}

const MethodEntry& method_named(std::string_view name) {
  // Linear search by name; an unknown name throws, so a misspelt name fails the test instead of
  // going on.
  for (const auto& m : core_service_methods()) {
    if (m.name == name) return m;
  }
  throw std::runtime_error("no such method");
}

TEST(HandlerTable, echo_greets_call_action_refuses_and_empty_slots_answer_unimplemented) {
  auto handler = std::make_shared<const CoreServiceHandler>(make_base_handler());

  auto echo_request = std::make_unique<v1::EchoRequest>();
  echo_request->set_message("");
  auto echo = run(method_named("Echo"), std::move(echo_request), handler);
  ASSERT_TRUE(std::holds_alternative<EncodedFrame>(echo));
  v1::MessageResponse greeting;
  const auto& frame = std::get<EncodedFrame>(echo);
  // A frame is a five-byte prefix, beginning with a zero byte, followed by the encoded message.
  ASSERT_GE(frame.size(), 5u);
  EXPECT_EQ(frame[0], '\0');
  ASSERT_TRUE(greeting.ParseFromString(frame.substr(5)));
  const std::string face = "你好早(\u3000\uFF9F 3\uFF9F)  + ";
  ASSERT_TRUE(greeting.message().starts_with(face)) << greeting.message();
  // The number is whatever lies between the fixed face text and the final '!', and it must be at
  // most 255; std::stoi throws when it is not numeric.
  const std::string number =
      greeting.message().substr(face.size(), greeting.message().size() - face.size() - 1);
  EXPECT_TRUE(greeting.message().ends_with("!"));
  EXPECT_LE(std::stoi(number), 255);

  auto action = run(method_named("CallAction"), std::make_unique<v1::CallActionRequest>(), handler);
  EXPECT_EQ(std::get<RpcStatus>(action), (RpcStatus{12, "call_action is not implemented", {}}));

  // GetForumList has no implementation on the base handler, so its slot answers status 12 with the
  // method's name in the text, like CallAction's refusal above.
  auto stub =
      run(method_named("GetForumList"), std::make_unique<v1::GetForumListRequest>(), handler);
  EXPECT_EQ(std::get<RpcStatus>(stub), (RpcStatus{12, "GetForumList 尚未实现", {}}));
}

}  // namespace
}  // namespace orvel::core::rpc

namespace orvel::core::rpc {
namespace {

TEST(EncodeFrame, frames_the_message_and_refuses_one_above_the_limit) {
  v1::MessageResponse response;
  response.set_message("abc");
  auto frame = encode_frame(response, std::nullopt);
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, std::string("\x00\x00\x00\x00\x05\x0a\x03"
                                "abc",
                                10));
  // The limit is weighed against the five-byte message, not the ten-byte frame: a limit of 5
  // passes, 4 is refused with status 11 and a text giving both sizes.
  EXPECT_TRUE(encode_frame(response, 5));
  EXPECT_EQ(
      encode_frame(response, 4).error(),
      (RpcStatus{11,
                 "Error, encoded message length too large: found 5 bytes, the limit is: 4 bytes",
                 {}}));
}

}  // namespace
}  // namespace orvel::core::rpc
