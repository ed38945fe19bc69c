// The curl engine's socket watches and the other sockets of its event loop.
#include "core/src/api/curl_engine.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace orvel::core::testing {
namespace {

// Only keeps a broken build from hanging; nothing here is timed.
constexpr auto kPatience = std::chrono::seconds(20);

// One event loop on a thread of its own, as the engine and the RPC
// connections share it in the service.
class EngineLoop {
 public:
  EngineLoop() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~EngineLoop() {
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// The number the next descriptor gets: the lowest one free.
int lowest_free_descriptor() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(fd);
  return fd;
}

// A host name the system resolver refuses by itself (a label longer than
// 63 bytes), so the lookup fails on this machine without asking anyone;
// curl still runs it on its lookup thread, with a socket pair of its own.
std::string unresolvable_url() { return "http://" + std::string(64, 'a') + ".invalid/"; }

// Runs `transfer` on `engine` and waits until it ended.
void run_to_end(EngineLoop& loop, api::CurlEngine& engine, std::shared_ptr<api::Transfer> transfer) {
  auto ended = std::make_shared<std::promise<void>>();
  engine.start(transfer);
  asio::co_spawn(
      loop.io(),
      [transfer, ended]() -> asio::awaitable<void> {
        co_await transfer->wait_done();
        ended->set_value();
      },
      asio::detached);
  ASSERT_EQ(ended->get_future().wait_for(kPatience), std::future_status::ready);
}

// A loopback HTTP server on a thread of its own: answers each of
// `count` connections with an empty 204 and closes it.
class NoContentServer {
 public:
  explicit NoContentServer(int count) : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, count] {
      for (int i = 0; i < count; ++i) {
        std::error_code ec;
        asio::ip::tcp::socket peer(io_);
        acceptor_.accept(peer, ec);
        if (ec) return;
        std::array<char, 4096> request{};
        peer.read_some(asio::buffer(request), ec);
        asio::write(peer, asio::buffer(std::string_view("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")), ec);
      }
    });
  }
  ~NoContentServer() {
    // Wakes an accept that still waits (a close from here would not).
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST(CurlEngineWatches, a_number_curl_closed_by_itself_stays_read_for_its_next_owner_when_the_engine_dies) {
  EngineLoop loop;
  auto engine = api::CurlEngine::create(loop.io().get_executor());
  const int first_free = lowest_free_descriptor();

  auto transfer = std::make_shared<api::Transfer>(1024);
  curl_easy_setopt(transfer->easy(), CURLOPT_URL, unresolvable_url().c_str());
  run_to_end(loop, *engine, transfer);
  ASSERT_EQ(transfer->code(), CURLE_COULDNT_RESOLVE_HOST) << transfer->result().error().chain_text();

  // A connection of the same loop takes the numbers the lookup let go of,
  // as an accepted RPC connection does in the service.
  std::array<char, 2> got{};
  std::promise<std::size_t> left_read;
  std::promise<std::size_t> right_read;
  std::array<int, 2> pair{};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()), 0);
  ASSERT_EQ(pair[0], first_free) << "the lookup's descriptors are free again";
  asio::local::stream_protocol::socket left(loop.io(), asio::local::stream_protocol(), pair[0]);
  asio::local::stream_protocol::socket right(loop.io(), asio::local::stream_protocol(), pair[1]);
  left.async_read_some(asio::buffer(&got[0], 1),
                       [&](const std::error_code& ec, std::size_t n) { left_read.set_value(ec ? 0 : n); });
  right.async_read_some(asio::buffer(&got[1], 1),
                        [&](const std::error_code& ec, std::size_t n) { right_read.set_value(ec ? 0 : n); });

  // The old client dies with its last request.
  std::weak_ptr<api::CurlEngine> gone = engine;
  engine.reset();
  transfer.reset();
  const auto patience = std::chrono::steady_clock::now() + kPatience;
  while (!gone.expired() && std::chrono::steady_clock::now() < patience) std::this_thread::yield();
  ASSERT_TRUE(gone.expired());

  ASSERT_EQ(::write(pair[1], "r", 1), 1);
  ASSERT_EQ(::write(pair[0], "l", 1), 1);
  auto left_done = left_read.get_future();
  auto right_done = right_read.get_future();
  ASSERT_EQ(left_done.wait_for(kPatience), std::future_status::ready) << "descriptor " << pair[0] << " left the loop";
  ASSERT_EQ(right_done.wait_for(kPatience), std::future_status::ready) << "descriptor " << pair[1] << " left the loop";
  EXPECT_EQ(left_done.get(), 1u);
  EXPECT_EQ(right_done.get(), 1u);
  EXPECT_EQ(std::string(got.data(), 2), "rl");
}

TEST(CurlEngineWatches, a_transfer_after_a_failed_lookup_gets_its_answer) {
  EngineLoop loop;
  auto engine = api::CurlEngine::create(loop.io().get_executor());
  NoContentServer server(1);
  auto lookup = std::make_shared<api::Transfer>(1024);
  curl_easy_setopt(lookup->easy(), CURLOPT_URL, unresolvable_url().c_str());
  run_to_end(loop, *engine, lookup);
  ASSERT_EQ(lookup->code(), CURLE_COULDNT_RESOLVE_HOST);

  auto fetch = std::make_shared<api::Transfer>(1024);
  curl_easy_setopt(fetch->easy(), CURLOPT_URL, server.url().c_str());
  run_to_end(loop, *engine, fetch);
  EXPECT_EQ(fetch->code(), CURLE_OK) << fetch->result().error().chain_text();
}

}  // namespace
}  // namespace orvel::core::testing
