// The serving phase: the gRPC server on the bound listener until a stop
// request, then a graceful drain.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>

#include "base/error.h"
#include "core/src/handlers/context.h"
#include "core/src/ipc/rpc_listener.h"

namespace orvel::core {

// How long open calls may take to finish once a stop was requested; a
// client that never completes its request is cut off after it, so that a
// stop request always ends the process.
inline constexpr std::chrono::seconds kRpcDrainLimit{5};

// Serves the service's method table, its handlers given `context`, on the
// listener until the shutdown signal completes, then stops the stoppable
// blocking work (searches), stops accepting, lets
// open calls finish (at most kRpcDrainLimit) and returns. An error is a
// serving failure.
asio::awaitable<base::Status> serve_rpc(RpcListener listener, ShutdownSignal shutdown,
                                        handlers::HandlerContext context);

}  // namespace orvel::core
