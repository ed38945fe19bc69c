// What the client tests share: one runtime, one fake forum, the fake
// forum's CA as SSL_CERT_FILE and a short back-off, set up once per test
// binary; and small helpers to build clients and send requests.
#pragma once

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/testing/env.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "core/src/api/http_client.h"
#include "core/src/api/request.h"
#include "core/src/config/settings.h"
#include "core/tests/api/fake_forum_process.h"

namespace orvel::core::testing {

using base::testing::CapturedLog;
using base::testing::read_file;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using base::testing::write_file;

class ClientTestEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    runtime_ = std::make_unique<Runtime>(4);
    forum_ = std::make_unique<FakeForumProcess>();
    ::setenv("SSL_CERT_FILE", forum_->ca_file.c_str(), 1);
    // Retries keep their count; only the waits shrink.
    api::set_retry_policy_for_testing({3, std::chrono::milliseconds(1), std::chrono::milliseconds(8), 2});
  }
  void TearDown() override {
    // Clients run on the runtime: they go before it does.
    api::HTTP_CLIENT.store(nullptr);
    forum_.reset();
    runtime_.reset();
  }

  static FakeForumProcess& forum() { return *instance_->forum_; }
  static void install(ClientTestEnv* env) { instance_ = env; }

 private:
  static inline ClientTestEnv* instance_ = nullptr;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<FakeForumProcess> forum_;
};

inline FakeForumProcess& forum() { return ClientTestEnv::forum(); }

// Builds a client from `config`, publishes the config and the client.
inline std::shared_ptr<const api::HttpClient> use_config(const AppConfig& config) {
  set_global_settings(config);
  auto client = api::build_http_client(config);
  EXPECT_TRUE(client);
  api::HTTP_CLIENT.store(*client);
  return *client;
}

// A fresh fake forum (counters and scripted answers cleared) and a client
// whose API base is that forum.
inline void use_fake_forum() {
  forum().reset();
  AppConfig config;
  config.base_api_url = forum().url("");
  use_config(config);
}

// A loopback port that was free a moment ago, for a server to listen on.
inline unsigned short free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

// A loopback port where nothing listens, the same for the whole run. A
// socket keeps it bound without listening, so every connection is refused
// and no other process (a parallel test's server) can take the port, as it
// could take one that was merely free a moment ago.
inline unsigned short refused_port() {
  static const unsigned short port = [] {
    static asio::io_context io;
    static asio::ip::tcp::socket holder(io);
    holder.open(asio::ip::tcp::v4());
    holder.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return holder.local_endpoint().port();
  }();
  return port;
}

// The captured lines that contain `needle`.
inline std::vector<std::string> lines_with(const CapturedLog& log, std::string_view needle) {
  std::vector<std::string> out;
  for (auto& line : log.lines()) {
    if (line.find(needle) != std::string::npos) out.push_back(std::move(line));
  }
  return out;
}

// Waits until `count` captured lines contain `needle`, for what a task of
// its own logs when it is done; the patience bound only keeps a broken
// build from hanging. Returns those lines.
inline std::vector<std::string> wait_lines_with(const CapturedLog& log, std::string_view needle,
                                                std::size_t count = 1) {
  const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto lines = lines_with(log, needle);
  while (lines.size() < count && std::chrono::steady_clock::now() < patience) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    lines = lines_with(log, needle);
  }
  return lines;
}

struct Fetched {
  long status = 0;
  std::string body;
  std::string error;  // the error's chain, when the exchange failed
};

// Sends through `client` (the current one when null) and reads the body.
inline Fetched fetch(api::HttpRequest request, std::shared_ptr<const api::HttpClient> client = nullptr) {
  if (!client) client = api::current_http_client();
  return run_on_runtime([&]() -> asio::awaitable<Fetched> {
    Fetched out;
    auto response = co_await client->send(request);
    if (!response) {
      out.error = response.error().chain_text();
      co_return out;
    }
    out.status = response->status();
    auto body = co_await response->text();
    if (body) out.body = *body;
    else out.error = body.error().chain_text();
    co_return out;
  });
}

inline api::HttpRequest get(std::string url) {
  api::HttpRequest r;
  r.url = std::move(url);
  return r;
}

// A request_json whose decoder takes any body as it is.
inline base::Result<std::string> request_text(std::string what, api::HttpRequest request) {
  return run_on_runtime([&]() -> asio::awaitable<base::Result<std::string>> {
    co_return co_await api::request_json<std::string>(
        what, request, [](std::string_view body) -> std::expected<std::string, std::string> {
          return std::string(body);
        });
  });
}

}  // namespace orvel::core::testing
