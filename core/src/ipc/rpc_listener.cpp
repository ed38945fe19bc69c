#include "core/src/ipc/rpc_listener.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <csignal>

#include "base/log.h"
#include "core/src/runtime/event.h"

namespace orvel::core {
namespace {

constexpr std::string_view kListenerTarget = "orvel_core";

std::unexpected<base::Error> socket_error(const std::error_code& ec) {
  return base::make_error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
}

base::Result<RpcListener> bind_loopback(asio::io_context& io, const asio::ip::address& address) {
  try {
    // The first socket of the process also sets up the reactor, which can
    // fail (out of descriptors): hence the try.
    asio::ip::tcp::acceptor acceptor(io);
    const asio::ip::tcp::endpoint endpoint(address, 0);
    std::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return socket_error(ec);
    const auto local = acceptor.local_endpoint(ec);
    if (ec) return socket_error(ec);
    return RpcListener{std::move(acceptor), address.to_string(), local.port()};
  } catch (const std::system_error& e) {
    return socket_error(e.code());
  }
}

// Keeps the signal set registered, absorbing further signals, until the
// runtime goes: the pending wait owns the set.
void absorb_signals(std::shared_ptr<asio::signal_set> signals) {
  signals->async_wait([signals](const std::error_code& ec, int) {
    if (!ec) absorb_signals(signals);
  });
}

}  // namespace

base::Result<RpcListener> bind_rpc_listener(asio::io_context& io, std::string_view ipv6_address) {
  std::error_code ec;
  const auto v6 = asio::ip::make_address(std::string(ipv6_address), ec);
  auto listener = ec ? base::Result<RpcListener>(base::make_error(ec.message()))
                     : bind_loopback(io, v6);
  if (listener) return listener;
  base::log_warn(kListenerTarget, "IPv6 回环 [::1]:0 绑定失败，回退到 127.0.0.1",
                 {{"error", listener.error().chain_text()}});
  return bind_loopback(io, asio::ip::make_address_v4("127.0.0.1"));
}

ShutdownSignal::ShutdownSignal(asio::io_context& io, ShutdownReceiver notice)
    : notice_(std::move(notice)) {
  try {
    interrupt_ = std::make_shared<asio::signal_set>(io, SIGINT);
  } catch (const std::exception&) {
    // Out of descriptors and the like. A Ctrl+C that cannot be listened for
    // counts as one that arrived: the failure is dropped and serving stops.
    interrupt_ = nullptr;
  }
}

asio::awaitable<void> ShutdownSignal::wait() {
  auto executor = co_await asio::this_coro::executor;
  auto stop = std::make_shared<OneShotEvent>();
  auto source = std::make_shared<std::atomic<int>>(0);  // 1: Ctrl+C, 2: notice
  if (interrupt_) {
    interrupt_->async_wait([stop, source](const std::error_code&, int) {
      int none = 0;
      if (source->compare_exchange_strong(none, 1)) stop->set();
    });
  } else {
    int none = 0;
    if (source->compare_exchange_strong(none, 1)) stop->set();
  }
  asio::co_spawn(
      executor,
      [](ShutdownReceiver n, std::shared_ptr<OneShotEvent> s,
         std::shared_ptr<std::atomic<int>> src) -> asio::awaitable<void> {
        co_await n.wait();
        int none = 0;
        if (src->compare_exchange_strong(none, 2)) s->set();
      }(notice_, stop, source),
      [](std::exception_ptr) {});
  co_await stop->wait();
  notice_.close();
  // A second Ctrl+C during the shutdown wait is absorbed, not fatal.
  if (interrupt_) absorb_signals(interrupt_);
  if (source->load() == 1) {
    base::log_info(kListenerTarget, "接收到 Ctrl+C 终止信号...");
  } else {
    base::log_debug(kListenerTarget, "接收到 stdin 退出信号...");
  }
  base::log_info(kListenerTarget, "正在优雅关闭服务端...");
}

}  // namespace orvel::core
