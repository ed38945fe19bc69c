// What the HTTP benchmarks share: a keep-alive HTTP/1.1 server on loopback
// inside the benchmark process, and the runtime with the service's client
// that the requests run on.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/src/api/http_client.h"
#include "core/src/config/settings.h"
#include "core/src/runtime/runtime.h"

namespace orvel::bench {

// A reply: the status line and headers (ending in the blank line), and the
// body, which the server sends without copying it.
struct LocalReply {
  std::string head;
  const std::string* body;
};

inline std::string local_reply_head(std::string_view content_type, std::size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(content_type) +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

class LocalHttpServer {
 public:
  // `answer` gives the reply to a request head (GETs without a body).
  LocalHttpServer(std::function<LocalReply(std::string_view)> answer, int threads)
      : answer_(std::move(answer)), acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept(), asio::detached);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~LocalHttpServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      socket.set_option(asio::ip::tcp::no_delay(true));
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    asio::streambuf in;
    try {
      for (;;) {
        const std::size_t n = co_await asio::async_read_until(socket, in, "\r\n\r\n", asio::use_awaitable);
        const std::string request(asio::buffers_begin(in.data()),
                                  asio::buffers_begin(in.data()) + static_cast<std::ptrdiff_t>(n));
        in.consume(n);
        const LocalReply reply = answer_(request);
        const std::vector<asio::const_buffer> bytes{asio::buffer(reply.head), asio::buffer(*reply.body)};
        co_await asio::async_write(socket, bytes, asio::use_awaitable);
      }
    } catch (const std::exception&) {
    }
  }

  std::function<LocalReply(std::string_view)> answer_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// The runtime that the clients run on, with HTTP_CLIENT built from the
// default settings. It lives until the process ends: the clients run on
// it, and nothing needs tearing down in order at exit.
inline core::Runtime& client_runtime(int workers) {
  static core::Runtime& r = *new core::Runtime(workers);
  static const bool client = [] {
    core::set_global_settings(core::AppConfig{});
    core::api::HTTP_CLIENT.store(*core::api::build_http_client(core::AppConfig{}));
    return true;
  }();
  (void)client;
  return r;
}

}  // namespace orvel::bench
