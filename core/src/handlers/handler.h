// The handler table of core.v1.CoreService: one slot per method, named after
// the method. A slot holds the method's operation; the service fills the
// slots it implements and leaves the rest answering "unimplemented".
//
// A unary operation takes the decoded request and the request metadata (the
// request headers with the body's trailers merged in) and returns, as a
// coroutine, either the response message or a status. The streaming
// operations return a stream of ImageResponse items instead of one message.
//
// Operations run inside the call, each call on its own strand of the
// service's executor; an operation that waits suspends only its own call.
// When the client goes away or the call's deadline passes, the call's
// coroutine is cancelled (its pending asio operations end with
// operation_aborted).
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "core/proto/core/v1/core.pb.h"
#include "core/src/grpc/status.h"
#include "core/src/handlers/method_list.h"

namespace orvel::core::rpc {

namespace v1 = ::core::v1;

template <typename Response>
using Reply = std::expected<Response, RpcStatus>;

template <typename Request, typename Response>
using UnaryHandler = std::function<asio::awaitable<Reply<Response>>(Request, Metadata)>;

// The answer stream of a streaming method. next() gives the next item, an
// item that is a status ends the answer with that status, nothing ends it
// with status 0. The server asks for the next item only when the client has
// taken most of what was sent before.
class ImageStream {
 public:
  virtual ~ImageStream() = default;
  virtual asio::awaitable<std::optional<Reply<v1::ImageResponse>>> next() = 0;
};

template <typename Request>
using StreamHandler =
    std::function<asio::awaitable<Reply<std::unique_ptr<ImageStream>>>(Request, Metadata)>;

struct CoreServiceHandler {
#define ORVEL_UNARY_SLOT(name, request, response) UnaryHandler<v1::request, v1::response> name;
#define ORVEL_STREAM_SLOT(name, request, response) StreamHandler<v1::request> name;
  ORVEL_CORE_SERVICE_METHODS(ORVEL_UNARY_SLOT, ORVEL_STREAM_SLOT)
#undef ORVEL_UNARY_SLOT
#undef ORVEL_STREAM_SLOT
};

// A table whose Echo and CallAction answer as the service does and whose
// other slots answer status 12 with "<Method> 尚未实现". Those two need
// nothing of the store or the forum, so the transport's test server serves
// this table as it is; the service fills the other slots on top of it
// (handlers.h).
CoreServiceHandler make_base_handler();

// The text of a slot that no operation fills yet.
std::string not_implemented_text(std::string_view method);

}  // namespace orvel::core::rpc
