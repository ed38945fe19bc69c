/*
 * Routes a call to its method entry by exact request path, and frames an answer message for the
 * wire. The constructor indexes a method table owned by the caller. find() strips the query and
 * looks up the path. encode_frame() checks both size limits, writes the five-byte prefix and
 * serializes the message behind it.
 */
#include "core/src/grpc/dispatcher.h"

#include <google/protobuf/message.h>

namespace orvel::core::rpc {

namespace pb = google::protobuf;

Dispatcher::Dispatcher(std::shared_ptr<const void> service, std::span<const MethodEntry> methods,
                       std::optional<std::size_t> max_decoding_message_size,
                       std::optional<std::size_t> max_encoding_message_size)
    : service_(std::move(service)),
      max_decoding_message_size_(max_decoding_message_size),
      max_encoding_message_size_(max_encoding_message_size) {
  // The keys are views of each entry's own path string, so the table must stay alive and must not
  // move. With a duplicate path, emplace keeps the first entry.
  for (const MethodEntry& e : methods) by_path_.emplace(e.path, &e);
}

const MethodEntry* Dispatcher::find(std::string_view target) const {
  std::string_view path = target.substr(0, target.find('?'));
  // A target that is only a query, such as "?x", looks up "/".
  if (path.empty()) path = "/";
  auto it = by_path_.find(path);
  return it == by_path_.end() ? nullptr : it->second;
}

std::expected<EncodedFrame, RpcStatus> encode_frame(const pb::Message& message,
                                                    std::optional<std::size_t> encode_limit) {
  const std::size_t size = message.ByteSizeLong();
  if (encode_limit && size > *encode_limit) {
    return std::unexpected(
        RpcStatus{code::kOutOfRange,
                  "Error, encoded message length too large: found " + std::to_string(size) +
                      " bytes, the limit is: " + std::to_string(*encode_limit) + " bytes",
                  {}});
  }
  // The prefix has only four length bytes, so a larger body cannot be described.
  if (size > 0xFFFFFFFFull) {
    return std::unexpected(RpcStatus{
        code::kResourceExhausted,
        "Cannot return body with more than 4GB of data but got " + std::to_string(size) + " bytes",
        {}});
  }
  EncodedFrame frame(5 + size, '\0');
  auto* out = reinterpret_cast<std::uint8_t*>(frame.data());
  // Byte 0 stays zero from the fill, which marks the message uncompressed. For a 300-byte message,
  // bytes 1 to 4 are 00 00 01 2C.
  out[1] = static_cast<std::uint8_t>(size >> 24);
  out[2] = static_cast<std::uint8_t>(size >> 16);
  out[3] = static_cast<std::uint8_t>(size >> 8);
  out[4] = static_cast<std::uint8_t>(size);
  // This relies on the sizes that ByteSizeLong cached above, so that call must come first.
  message.SerializeWithCachedSizesToArray(out + 5);
  return frame;
}

}  // namespace orvel::core::rpc
