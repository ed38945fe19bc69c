#include "core/src/grpc/server.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <array>
#include <asio.hpp>
#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/raw_http2.h"

namespace orvel::core::rpc {
namespace {

using asio::ip::tcp;

// The server's own work needs no method: every path is unknown here.
std::shared_ptr<const Dispatcher> dispatcher() {
  return std::make_shared<const Dispatcher>(nullptr, std::span<const MethodEntry>{});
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

TEST(GrpcServer, a_burst_of_connections_past_the_limit_never_holds_more_than_the_limit) {
  // The limit is the descriptor limit less the reserve: four connections.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur == RLIM_INFINITY) GTEST_SKIP() << "no descriptor limit to count from";
  constexpr std::size_t kLimit = 4;
  ServerOptions options;
  options.descriptor_reserve = static_cast<std::size_t>(limit.rlim_cur) - kLimit;

  // Several threads, so that closing an evicted connection and accepting the
  // next one can overlap.
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto endpoint = acceptor.local_endpoint();
  GrpcServer server(io.get_executor(), dispatcher(), options);
  bool served = false;
  asio::co_spawn(io, server.serve(std::move(acceptor)),
                 [&](std::exception_ptr e, base::Status s) { served = !e && s; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });

  // All connect at once, a burst for the accept loop; then each waits for
  // the server's first bytes or its close: by then the server has dealt
  // with it.
  asio::io_context client_io;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 64; ++i) clients.emplace_back(client_io).connect(endpoint);
  for (auto& c : clients) {
    std::array<char, 1> byte{};
    asio::error_code ignored;
    c.read_some(asio::buffer(byte), ignored);
  }
  // Each newcomer past the limit closed an idle connection of its own.
  EXPECT_EQ(server.connection_count(), kLimit);

  server.abort();
  for (auto& t : threads) t.join();
  EXPECT_TRUE(served);
  EXPECT_EQ(server.connection_count(), 0u);
}

// ---- memory held for closed connections

constexpr std::size_t kHeldMiB = 1u << 20;

// A method whose calls here never get past their headers.
const MethodEntry kHold{"Hold", "/t.T/Hold", false, nullptr, nullptr};

// Waits for `done` with a generous patience bound.
template <typename Done>
bool eventually(Done done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(GrpcServer, memory_held_for_connections_goes_back_once_they_have_closed) {
  ServerOptions options;
  options.memory_budget = 8 * kHeldMiB;  // a peak counts from 2 MiB
  std::atomic<int> give_backs{0};
  options.give_back_memory = [&give_backs] { ++give_backs; };
  // Two loops, one thread each, as the runtime has them.
  asio::io_context first(1), second(1);
  auto guard_first = asio::make_work_guard(first);
  auto guard_second = asio::make_work_guard(second);
  tcp::acceptor acceptor(first, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto endpoint = acceptor.local_endpoint();
  auto server = std::make_shared<GrpcServer>(
      std::vector<asio::any_io_executor>{first.get_executor(), second.get_executor()},
      std::make_shared<const Dispatcher>(nullptr, std::span<const MethodEntry>(&kHold, 1)), options);
  std::atomic<bool> served{false};
  asio::co_spawn(first, server->serve(std::move(acceptor)),
                 [&served](std::exception_ptr e, base::Status s) { served = !e && s; });
  std::thread run_first([&first] { first.run(); });
  std::thread run_second([&second] { second.run(); });

  // Three connections hold about 1.2 MB of headers each.
  asio::io_context client_io;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 3; ++i) {
    auto& c = clients.emplace_back(client_io);
    c.connect(endpoint);
    asio::write(c, asio::buffer(base::testing::heavy_header_calls("/t.T/Hold", 20)));
  }
  ASSERT_TRUE(eventually([&] { return server->memory_in_use() >= 3 * kHeldMiB; })) << server->memory_in_use();
  EXPECT_EQ(give_backs.load(), 0);  // nothing while they hold it

  for (auto& c : clients) c.close();
  EXPECT_TRUE(eventually([&] { return server->connection_count() == 0 && give_backs.load() == 1; }))
      << "connections " << server->connection_count() << ", give-backs " << give_backs.load();
  EXPECT_EQ(server->memory_in_use(), 0u);

  server->shutdown();
  EXPECT_TRUE(eventually([&] { return served.load(); }));
  guard_first.reset();
  guard_second.reset();
  run_first.join();
  run_second.join();
  EXPECT_EQ(give_backs.load(), 1);
}

}  // namespace
}  // namespace orvel::core::rpc
