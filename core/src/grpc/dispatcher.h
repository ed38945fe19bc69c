// Dispatch of calls by request path: what the server needs of a service.
// It knows no message of any service; a service brings its method table
// (src/handlers/core_service.h for core.v1.CoreService).
//
// A request path names a method when it equals the method's path byte for
// byte (the query part, from the first "?", is not part of the path).
// Anything else is answered with status 12 by the server before the body is
// read.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "core/src/grpc/status.h"

namespace google::protobuf {
class Message;
}

namespace orvel::core::rpc {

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
  // Runs the method on the service it belongs to (the one its table was
  // made for) with the decoded request.
  asio::awaitable<CallOutcome> (*invoke)(std::shared_ptr<const void> service,
                                         std::unique_ptr<google::protobuf::Message> request,
                                         Metadata metadata, CallLimits limits) = nullptr;
};

class Dispatcher {
 public:
  // requires: `methods` outlives the dispatcher and belongs to `service`.
  Dispatcher(std::shared_ptr<const void> service, std::span<const MethodEntry> methods,
             std::optional<std::size_t> max_decoding_message_size = std::nullopt,
             std::optional<std::size_t> max_encoding_message_size = std::nullopt);

  // The method named by a request target, or null.
  const MethodEntry* find(std::string_view target) const;

  // What a method's invoke() runs on.
  const std::shared_ptr<const void>& service() const { return service_; }
  CallLimits limits() const {
    return CallLimits{max_decoding_message_size_.value_or(kDefaultDecodeLimit),
                      max_encoding_message_size_};
  }

 private:
  std::shared_ptr<const void> service_;
  std::unordered_map<std::string_view, const MethodEntry*> by_path_;
  std::optional<std::size_t> max_decoding_message_size_;
  std::optional<std::size_t> max_encoding_message_size_;
};

// Frames one encoded message, or the status of a message too large to send.
std::expected<EncodedFrame, RpcStatus> encode_frame(const google::protobuf::Message& message,
                                                    std::optional<std::size_t> encode_limit);

}  // namespace orvel::core::rpc
