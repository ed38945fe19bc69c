#include "core/src/grpc/server.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <optional>

#include "core/src/grpc/core_service.h"

namespace orvel::core::rpc {
namespace {

using asio::ip::tcp;

std::shared_ptr<const CoreServiceDispatcher> dispatcher() {
  return std::make_shared<const CoreServiceDispatcher>(
      std::make_shared<const CoreServiceHandler>(make_core_service_handler()));
}

std::optional<base::Status> serve_until_done(asio::io_context& io, GrpcServer& server,
                                             tcp::acceptor acceptor) {
  std::optional<base::Status> result;
  asio::co_spawn(io, server.serve(std::move(acceptor)),
                 [&](std::exception_ptr e, base::Status s) {
                   ASSERT_FALSE(e);
                   result = std::move(s);
                 });
  io.run_for(std::chrono::seconds(10));
  return result;
}

TEST(GrpcServer, serving_fails_with_an_acceptor_that_cannot_listen) {
  asio::io_context io;
  GrpcServer server(io.get_executor(), dispatcher());
  auto result = serve_until_done(io, server, tcp::acceptor(io));
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_FALSE(result->error().message().empty());
}

TEST(GrpcServer, shutdown_ends_serving_and_closes_idle_and_broken_connections) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto endpoint = acceptor.local_endpoint();
  GrpcServer server(io.get_executor(), dispatcher());

  // An idle connection that never speaks, and one that sends garbage.
  tcp::socket idle(io), broken(io);
  idle.connect(endpoint);
  broken.connect(endpoint);
  asio::write(broken, asio::buffer(std::string("not HTTP/2 at all, not even close.......")));

  asio::steady_timer later(io, std::chrono::milliseconds(300));
  later.async_wait([&](const asio::error_code&) {
    EXPECT_EQ(server.connection_count(), 1u);  // the broken one is gone already
    server.shutdown();
  });
  auto result = serve_until_done(io, server, std::move(acceptor));
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_EQ(server.connection_count(), 0u);
}

}  // namespace
}  // namespace orvel::core::rpc
