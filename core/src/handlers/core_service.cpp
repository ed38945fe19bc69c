/*
 * Builds the dispatch table of the core service once and hands it to the generic dispatcher. Each
 * entry pairs a method's path with a factory for its request message and an invoker. The invoker
 * casts the type-erased service pointer back to the handler table, calls the member slot chosen at
 * compile time, and encodes the reply under the call's encode limit. A unary reply becomes one
 * frame, while a streaming reply is wrapped so that each item is encoded as it is pulled.
 */
#include "core/src/handlers/core_service.h"

#include <vector>

namespace orvel::core::rpc {
namespace {

namespace pb = google::protobuf;

// Joined with a method's name to form its path, e.g. "/core.v1.CoreService/" followed by the name.
constexpr std::string_view kServicePrefix = "/core.v1.CoreService/";

template <typename Request>
std::unique_ptr<pb::Message> new_request() {
  return std::make_unique<Request>();
}

// One instantiation per method through the Slot member pointer; the table pairs it with
// new_request of the same Request, which makes the downcast of the request valid. Handler and
// encoding errors pass back as the call's status.
template <typename Request, typename Response,
          UnaryHandler<Request, Response> CoreServiceHandler::*Slot>
asio::awaitable<CallOutcome> invoke_unary(std::shared_ptr<const void> service,
                                          std::unique_ptr<pb::Message> request, Metadata metadata,
                                          CallLimits limits) {
  const auto& slot = static_cast<const CoreServiceHandler*>(service.get())->*Slot;
  // An empty slot answers unimplemented with an empty message instead of calling anything.
  if (!slot) co_return RpcStatus{code::kUnimplemented, "", {}};
  Reply<Response> reply =
      co_await slot(std::move(static_cast<Request&>(*request)), std::move(metadata));
  if (!reply) co_return std::move(reply.error());
  auto frame = encode_frame(*reply, limits.encode_limit);
  if (!frame) co_return std::move(frame.error());
  co_return std::move(*frame);
}

// Encodes lazily: the end of the item stream ends this one, and a failed item is passed on as its
// status.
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
asio::awaitable<CallOutcome> invoke_streaming(std::shared_ptr<const void> service,
                                              std::unique_ptr<pb::Message> request,
                                              Metadata metadata, CallLimits limits) {
  const auto& slot = static_cast<const CoreServiceHandler*>(service.get())->*Slot;
  if (!slot) co_return RpcStatus{code::kUnimplemented, "", {}};
  auto reply = co_await slot(std::move(static_cast<Request&>(*request)), std::move(metadata));
  if (!reply) co_return std::move(reply.error());
  co_return std::make_unique<EncodingStream>(std::move(*reply), limits.encode_limit);
}

// Built once on first use through a function-local static; the order follows
// ORVEL_CORE_SERVICE_METHODS, and core_service_methods returns a span over this vector.
const std::vector<MethodEntry>& method_table() {
  static const std::vector<MethodEntry> table = [] {
    std::vector<MethodEntry> t;
// #name gives both the entry's name and its path suffix; the bool marks a streaming method.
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

}  // namespace

std::span<const MethodEntry> core_service_methods() { return method_table(); }

// The handler goes to the base and is also kept here, so handler() can return it with its full
// type.
CoreServiceDispatcher::CoreServiceDispatcher(std::shared_ptr<const CoreServiceHandler> handler,
                                             std::optional<std::size_t> max_decoding_message_size,
                                             std::optional<std::size_t> max_encoding_message_size)
    : Dispatcher(handler, core_service_methods(), max_decoding_message_size,
                 max_encoding_message_size),
      handler_(std::move(handler)) {}

}  // namespace orvel::core::rpc
