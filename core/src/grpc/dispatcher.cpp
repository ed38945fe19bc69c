#include "core/src/grpc/dispatcher.h"

#include <array>
#include <unordered_map>

#include "core/src/grpc/handler.h"

namespace orvel::core::rpc {
namespace {

namespace pb = google::protobuf;

constexpr std::string_view kServicePrefix = "/core.v1.CoreService/";

// Scores are floats whose zero is left out on the wire; a negative zero
// must be left out as well.
void prepare_response(v1::SearchResponse& response) {
  for (auto& hit : *response.mutable_hits()) {
    if (hit.score() == 0.0f) hit.set_score(0.0f);
  }
}
void prepare_response(pb::Message&) {}

template <typename Request>
std::unique_ptr<pb::Message> new_request() {
  return std::make_unique<Request>();
}

template <typename Request, typename Response,
          UnaryHandler<Request, Response> CoreServiceHandler::*Slot>
asio::awaitable<CallOutcome> invoke_unary(std::shared_ptr<const CoreServiceHandler> handler,
                                          std::unique_ptr<pb::Message> request, Metadata metadata,
                                          CallLimits limits) {
  const auto& slot = (*handler).*Slot;
  if (!slot) co_return RpcStatus{code::kUnimplemented, "", {}};
  Reply<Response> reply =
      co_await slot(std::move(static_cast<Request&>(*request)), std::move(metadata));
  if (!reply) co_return std::move(reply.error());
  prepare_response(*reply);
  auto frame = encode_frame(*reply, limits.encode_limit);
  if (!frame) co_return std::move(frame.error());
  co_return std::move(*frame);
}

class EncodingStream final : public FrameStream {
 public:
  EncodingStream(std::unique_ptr<ImageStream> items, std::optional<std::size_t> encode_limit)
      : items_(std::move(items)), encode_limit_(encode_limit) {}

  asio::awaitable<std::optional<std::expected<EncodedFrame, RpcStatus>>> next() override {
    auto item = co_await items_->next();
    if (!item) co_return std::nullopt;
    if (!*item) co_return std::unexpected(std::move(item->error()));
    co_return encode_frame(**item, encode_limit_);
  }

 private:
  std::unique_ptr<ImageStream> items_;
  std::optional<std::size_t> encode_limit_;
};

template <typename Request, StreamHandler<Request> CoreServiceHandler::*Slot>
asio::awaitable<CallOutcome> invoke_streaming(std::shared_ptr<const CoreServiceHandler> handler,
                                              std::unique_ptr<pb::Message> request,
                                              Metadata metadata, CallLimits limits) {
  const auto& slot = (*handler).*Slot;
  if (!slot) co_return RpcStatus{code::kUnimplemented, "", {}};
  auto reply = co_await slot(std::move(static_cast<Request&>(*request)), std::move(metadata));
  if (!reply) co_return std::move(reply.error());
  co_return std::make_unique<EncodingStream>(std::move(*reply), limits.encode_limit);
}

const std::vector<MethodEntry>& method_table() {
  static const std::vector<MethodEntry> table = [] {
    std::vector<MethodEntry> t;
#define ORVEL_UNARY_ENTRY(name, request, response)                           \
  t.push_back(MethodEntry{#name, std::string(kServicePrefix) + #name, false, \
                          &new_request<v1::request>,                         \
                          &invoke_unary<v1::request, v1::response, &CoreServiceHandler::name>});
#define ORVEL_STREAM_ENTRY(name, request, response)                         \
  t.push_back(MethodEntry{#name, std::string(kServicePrefix) + #name, true, \
                          &new_request<v1::request>,                        \
                          &invoke_streaming<v1::request, &CoreServiceHandler::name>});
    ORVEL_CORE_SERVICE_METHODS(ORVEL_UNARY_ENTRY, ORVEL_STREAM_ENTRY)
#undef ORVEL_UNARY_ENTRY
#undef ORVEL_STREAM_ENTRY
    return t;
  }();
  return table;
}

const std::unordered_map<std::string_view, const MethodEntry*>& path_index() {
  static const auto index = [] {
    std::unordered_map<std::string_view, const MethodEntry*> m;
    for (const MethodEntry& e : method_table()) m.emplace(e.path, &e);
    return m;
  }();
  return index;
}

}  // namespace

std::span<const MethodEntry> core_service_methods() { return method_table(); }

CoreServiceDispatcher::CoreServiceDispatcher(std::shared_ptr<const CoreServiceHandler> handler,
                                             std::optional<std::size_t> max_decoding_message_size,
                                             std::optional<std::size_t> max_encoding_message_size)
    : handler_(std::move(handler)),
      max_decoding_message_size_(max_decoding_message_size),
      max_encoding_message_size_(max_encoding_message_size) {
  path_index();  // built once, before calls arrive
}

const MethodEntry* CoreServiceDispatcher::find(std::string_view target) const {
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty()) path = "/";
  const auto& index = path_index();
  auto it = index.find(path);
  return it == index.end() ? nullptr : it->second;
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
  if (size > 0xFFFFFFFFull) {
    return std::unexpected(RpcStatus{
        code::kResourceExhausted,
        "Cannot return body with more than 4GB of data but got " + std::to_string(size) + " bytes",
        {}});
  }
  EncodedFrame frame(5 + size, '\0');
  auto* out = reinterpret_cast<std::uint8_t*>(frame.data());
  out[1] = static_cast<std::uint8_t>(size >> 24);
  out[2] = static_cast<std::uint8_t>(size >> 16);
  out[3] = static_cast<std::uint8_t>(size >> 8);
  out[4] = static_cast<std::uint8_t>(size);
  message.SerializeWithCachedSizesToArray(out + 5);
  return frame;
}

}  // namespace orvel::core::rpc
