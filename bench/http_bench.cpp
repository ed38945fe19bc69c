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
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/local_http.h"
#include "core/src/api/curl_engine.h"
#include "core/src/api/http_client.h"
#include "core/src/api/request.h"
#include "core/src/config/settings.h"
#include "core/src/runtime/runtime.h"

namespace {

using namespace orvel::core;

constexpr int kRequests = 2000;
constexpr std::string_view kJson = R"({"success":true,"msg":"ok","data":[1,2,3]})";

const std::string& json_body() {
  static const std::string body(kJson);
  return body;
}

// Lives until the process ends, as the runtime does.
orvel::bench::LocalHttpServer& server() {
  static auto& s = *new orvel::bench::LocalHttpServer(
      [](std::string_view) {
        return orvel::bench::LocalReply{orvel::bench::local_reply_head("application/json", kJson.size()), &json_body()};
      },
      2);
  return s;
}

std::string server_url() { return server().base() + "/api/x"; }

Runtime& runtime() { return orvel::bench::client_runtime(1); }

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
  const std::string url = server_url();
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
  const std::string url = server_url();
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
