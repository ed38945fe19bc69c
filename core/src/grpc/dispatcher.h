// Dispatch of core.v1.CoreService calls by request path.
//
// A request path names a method when it equals "/core.v1.CoreService/"
// followed by the method's name, byte for byte (the query part, from the
// first "?", is not part of the path). Anything else is answered with
// status 12 by the server before the body is read.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/src/grpc/status.h"

namespace google::protobuf {
class Message;
}

namespace orvel::core::rpc {

struct CoreServiceHandler;

inline constexpr std::size_t kDefaultDecodeLimit = 4194304;

// One answer frame: the flag byte 0, the 32-bit big-endian length, the message.
using EncodedFrame = std::string;

// The encoded answer stream of a streaming method.
class FrameStream {
 public:
  virtual ~FrameStream() = default;
  // The next frame, a status that ends the answer, or nothing at the end.
  virtual asio::awaitable<std::optional<std::expected<EncodedFrame, RpcStatus>>> next() = 0;
};

// What a call's handler step ends with: a status (sent trailers-only), the
// one frame of a unary answer, or the frames of a streaming answer.
using CallOutcome = std::variant<RpcStatus, EncodedFrame, std::unique_ptr<FrameStream>>;

struct CallLimits {
  std::size_t decode_limit = kDefaultDecodeLimit;
  std::optional<std::size_t> encode_limit;
};

struct MethodEntry {
  std::string_view name;
  std::string path;
  bool server_streaming = false;
  std::unique_ptr<google::protobuf::Message> (*new_request)() = nullptr;
  // Runs the method's slot of the handler table with the decoded request.
  asio::awaitable<CallOutcome> (*invoke)(std::shared_ptr<const CoreServiceHandler> handler,
                                         std::unique_ptr<google::protobuf::Message> request,
                                         Metadata metadata, CallLimits limits) = nullptr;
};

// The 50 methods in the order of the service definition.
std::span<const MethodEntry> core_service_methods();

class CoreServiceDispatcher {
 public:
  explicit CoreServiceDispatcher(
      std::shared_ptr<const CoreServiceHandler> handler,
      std::optional<std::size_t> max_decoding_message_size = std::nullopt,
      std::optional<std::size_t> max_encoding_message_size = std::nullopt);

  // The method named by a request target, or null.
  const MethodEntry* find(std::string_view target) const;

  const std::shared_ptr<const CoreServiceHandler>& handler() const { return handler_; }
  CallLimits limits() const {
    return CallLimits{max_decoding_message_size_.value_or(kDefaultDecodeLimit),
                      max_encoding_message_size_};
  }

 private:
  std::shared_ptr<const CoreServiceHandler> handler_;
  std::optional<std::size_t> max_decoding_message_size_;
  std::optional<std::size_t> max_encoding_message_size_;
};

// Frames one encoded message, or the status of a message too large to send.
std::expected<EncodedFrame, RpcStatus> encode_frame(const google::protobuf::Message& message,
                                                    std::optional<std::size_t> encode_limit);

}  // namespace orvel::core::rpc
