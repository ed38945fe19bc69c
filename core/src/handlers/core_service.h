// The method table of core.v1.CoreService, bound to its handler table.
//
// A method's path is "/core.v1.CoreService/" followed by its name. Each
// entry decodes into the method's request message and runs the method's
// slot of the handler table; a unary answer is encoded as one frame, a
// streaming one frame per item.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "core/src/grpc/dispatcher.h"
#include "core/src/handlers/handler.h"

namespace orvel::core::rpc {

// The 50 methods in the order of the service definition. Their invoke()
// takes a CoreServiceHandler.
std::span<const MethodEntry> core_service_methods();

class CoreServiceDispatcher : public Dispatcher {
 public:
  explicit CoreServiceDispatcher(
      std::shared_ptr<const CoreServiceHandler> handler,
      std::optional<std::size_t> max_decoding_message_size = std::nullopt,
      std::optional<std::size_t> max_encoding_message_size = std::nullopt);

  const std::shared_ptr<const CoreServiceHandler>& handler() const { return handler_; }

 private:
  std::shared_ptr<const CoreServiceHandler> handler_;
};

}  // namespace orvel::core::rpc
