// HTTP client: 2,000 small JSON requests to a local server through the
// service's request core (request gate, client, status check, body read),
// with 1 and 8 requests in flight, beside a bare curl multi loop doing the
// same requests with the same number of transfers in flight.
//
// The server is a small keep-alive HTTP/1.1 responder on loopback in this
// process, fast enough that the clients are what is measured. Plain HTTP:
// both sides would pay the same TLS cost. The runtime has one worker, as
// the bare loop has one thread.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/src/api/curl_engine.h"
#include "core/src/api/http_client.h"
#include "core/src/api/request.h"
#include "core/src/config/settings.h"
#include "core/src/runtime/runtime.h"

namespace {

using namespace orvel::core;

constexpr int kRequests = 2000;
constexpr std::string_view kJson = R"({"success":true,"msg":"ok","data":[1,2,3]})";

class LocalServer {
 public:
  LocalServer() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~LocalServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/api/x"; }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      socket.set_option(asio::ip::tcp::no_delay(true));
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    static const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                     std::to_string(kJson.size()) + "\r\n\r\n" + std::string(kJson);
    asio::streambuf in;
    try {
      for (;;) {
        const std::size_t n = co_await asio::async_read_until(socket, in, "\r\n\r\n", asio::use_awaitable);
        in.consume(n);  // GETs without a body
        co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
      }
    } catch (const std::exception&) {
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// Both live until the process ends: the clients run on the runtime, and
// nothing needs tearing down in order at exit.
LocalServer& server() {
  static LocalServer& s = *new LocalServer;
  return s;
}

Runtime& runtime() {
  static Runtime& r = *new Runtime(1);
  static const bool client = [] {
    set_global_settings(AppConfig{});
    api::HTTP_CLIENT.store(*api::build_http_client(AppConfig{}));
    return true;
  }();
  (void)client;
  return r;
}

// One of `lanes` loops, each sending its share of the requests in turn.
asio::awaitable<void> lane(std::string url, int count, std::atomic<int>* failed) {
  for (int i = 0; i < count; ++i) {
    api::HttpRequest request;
    request.url = url;
    auto body = co_await api::fetch_body("bench", std::move(request));
    if (!body || body->text.size() != kJson.size()) ++*failed;
  }
}

void BM_RequestCore(benchmark::State& state) {
  const int lanes = static_cast<int>(state.range(0));
  const std::string url = server().url();
  Runtime& rt = runtime();
  for (auto _ : state) {
    std::atomic<int> failed{0};
    std::atomic<int> running{lanes};
    std::promise<void> done;
    for (int l = 0; l < lanes; ++l) {
      auto work = lane(url, kRequests / lanes, &failed);
      asio::co_spawn(rt.executor(), std::move(work), [&](std::exception_ptr) {
        if (--running == 0) done.set_value();
      });
    }
    done.get_future().wait();
    if (failed != 0) state.SkipWithError("requests failed");
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(BM_RequestCore)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The baseline: one multi handle, `lanes` easy handles re-added as each
// finishes, until all requests are done.
void BM_BareCurlMulti(benchmark::State& state) {
  const int lanes = static_cast<int>(state.range(0));
  const std::string url = server().url();
  api::ensure_curl_global_init();
  CURLM* multi = curl_multi_init();
  std::vector<CURL*> easies(lanes);
  std::vector<std::string> bodies(lanes);
  for (int l = 0; l < lanes; ++l) {
    easies[l] = curl_easy_init();
    curl_easy_setopt(easies[l], CURLOPT_URL, url.c_str());
    curl_easy_setopt(easies[l], CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easies[l], CURLOPT_WRITEDATA, &bodies[l]);
    curl_easy_setopt(easies[l], CURLOPT_PRIVATE, &bodies[l]);
  }
  for (auto _ : state) {
    int started = 0;
    int finished = 0;
    int failed = 0;
    for (int l = 0; l < lanes; ++l, ++started) curl_multi_add_handle(multi, easies[l]);
    while (finished < kRequests) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        std::string* body = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &body);
        if (msg->data.result != CURLE_OK || body->size() != kJson.size()) ++failed;
        body->clear();
        ++finished;
        curl_multi_remove_handle(multi, easy);
        if (started < kRequests) {
          curl_multi_add_handle(multi, easy);
          ++started;
        }
      }
      if (finished < kRequests) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    if (failed != 0) state.SkipWithError("requests failed");
  }
  for (CURL* e : easies) curl_easy_cleanup(e);
  curl_multi_cleanup(multi);
  state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(BM_BareCurlMulti)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
