/*
 * Builds the base service table in which every method answers Unimplemented with "<method name>
 * 尚未实现", then puts working handlers in place for Echo and CallAction. The macro list fills in
 * every stub first, and the later assignments then overwrite their entries.
 */
#include "core/src/handlers/handler.h"

#include <random>

namespace orvel::core::rpc {
namespace {

std::uint8_t random_byte() {
  // Each thread seeds its own engine once from random_device, so threads never share generator
  // state.
  thread_local std::mt19937 engine{std::random_device{}()};
  return static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 255)(engine));
}

asio::awaitable<Reply<v1::MessageResponse>> echo(v1::EchoRequest request, Metadata) {
  v1::MessageResponse response;
  // The reply is the fixed greeting, the caller's message, " + ", a random number from 0 to 255,
  // and "!".
  response.set_message("你好早(\u3000\uFF9F 3\uFF9F) " + request.message() + " + " +
                       std::to_string(random_byte()) + "!");
  co_return response;
}

asio::awaitable<Reply<v1::ActionResponse>> call_action(v1::CallActionRequest, Metadata) {
  // This entry stays unimplemented, but its text is English rather than the not_implemented_text
  // form.
  co_return std::unexpected(RpcStatus{code::kUnimplemented, "call_action is not implemented", {}});
}

template <typename Request, typename Response>
UnaryHandler<Request, Response> unary_stub(std::string_view method) {
  // The stub text is built once, when the stub is made, and each call then returns a copy of it.
  return
      [text = not_implemented_text(method)](Request, Metadata) -> asio::awaitable<Reply<Response>> {
        co_return std::unexpected(RpcStatus{code::kUnimplemented, text, {}});
      };
}

template <typename Request>
StreamHandler<Request> stream_stub(std::string_view method) {
  return [text = not_implemented_text(method)](
             Request, Metadata) -> asio::awaitable<Reply<std::unique_ptr<ImageStream>>> {
    co_return std::unexpected(RpcStatus{code::kUnimplemented, text, {}});
  };
}

}  // namespace

std::string not_implemented_text(std::string_view method) {
  return std::string(method) + " 尚未实现";
}

CoreServiceHandler make_base_handler() {
  CoreServiceHandler table;
#define ORVEL_UNARY_STUB(name, request, response) \
  table.name = unary_stub<v1::request, v1::response>(#name);
#define ORVEL_STREAM_STUB(name, request, response) table.name = stream_stub<v1::request>(#name);
  // #name turns the member name into text, so the Echo stub would answer "Echo 尚未实现" if it were
  // not replaced below.
  ORVEL_CORE_SERVICE_METHODS(ORVEL_UNARY_STUB, ORVEL_STREAM_STUB)
#undef ORVEL_UNARY_STUB
#undef ORVEL_STREAM_STUB
  table.Echo = echo;
  table.CallAction = call_action;
  return table;
}

}  // namespace orvel::core::rpc
