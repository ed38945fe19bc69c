// The RPC listener on the loopback interface and the shutdown signal of the
// serving phase (which lives in core/src/app/serve.h).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "core/src/ipc/shutdown_notice.h"

namespace orvel::core {

struct RpcListener {
  asio::ip::tcp::acceptor acceptor;
  std::string host;  // "::1" or "127.0.0.1", without brackets
  std::uint16_t port = 0;
};

// Binds "[::1]:0"; when that fails, logs "IPv6 回环 [::1]:0 绑定失败，回退到
// 127.0.0.1" and binds "127.0.0.1:0". The error is the IPv4 bind's.
// `ipv6_address` exists for tests that need the fallback.
base::Result<RpcListener> bind_rpc_listener(asio::io_context& io,
                                            std::string_view ipv6_address = "::1");

// The two stop requests of the serving phase: Ctrl+C, intercepted from
// construction on (the process's default action applies before), and the
// shutdown notice from standard input.
class ShutdownSignal {
 public:
  ShutdownSignal(asio::io_context& io, ShutdownReceiver notice);
  // Completes at the first stop request, logging which one it was, then
  // "正在优雅关闭服务端...". Awaited once.
  asio::awaitable<void> wait();

 private:
  std::shared_ptr<asio::signal_set> interrupt_;
  ShutdownReceiver notice_;
};

}  // namespace orvel::core
