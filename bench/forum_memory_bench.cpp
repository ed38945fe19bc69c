// Forum client memory: the peak resident memory while 8 images of 63 MiB
// are fetched at once through the image pipeline (gate, client, body
// budget, check, cache), and while 16 thread pages of 50,000 replies are
// fetched and decoded at once through the request core, each beside the
// bodies' own size (the baseline: what holding every body once would
// cost). The counters give the rise of the peak over the resident memory
// before the run, in MiB, and that rise as a ratio of the bodies' bytes.
//
// The bodies come from a keep-alive HTTP/1.1 server on loopback in this
// process (local_http.h), each body built once and sent from that one copy.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench/local_http.h"
#include "core/src/api/http_client.h"
#include "core/src/api/image.h"
#include "core/src/api/image_cdn.h"
#include "core/src/api/request.h"
#include "core/src/config/settings.h"
#include "core/src/models/api/models.h"
#include "core/src/runtime/runtime.h"
#include "core/src/storage/memory/caches.h"

namespace {

using namespace orvel::core;

constexpr std::size_t kImageBytes = std::size_t{63} << 20;
constexpr int kImages = 8;
constexpr int kReplies = 50000;
constexpr int kPages = 16;

const std::string& image_body() {
  static const std::string body = [] {
    std::string b(kImageBytes, '\0');
    const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR";
    b.replace(0, png.size(), png);
    return b;
  }();
  return body;
}

const std::string& page_body() {
  static const std::string body = [] {
    const auto post = [](int id, bool fid) {
      return "{\"id\":" + std::to_string(id) +
             R"(,"user_hash":"abc","name":"n","title":"t","content":"hi","now":"2024-03-05(二)21:07:09",)"
             R"("img":"","ext":"","admin":0)" +
             (fid ? std::string(R"(,"fid":4)") : std::string()) + "}";
    };
    std::string b = post(1, true);
    b.pop_back();
    b += R"(,"Replies":[)";
    for (int i = 0; i < kReplies; ++i) {
      if (i) b += ',';
      b += post(10 + i, true);
    }
    b += "]}";
    return b;
  }();
  return body;
}

orvel::bench::LocalHttpServer& server() {
  static auto& s = *new orvel::bench::LocalHttpServer(
      [](std::string_view request) {
        const bool image = request.find(" /image/") != std::string_view::npos;
        const std::string& body = image ? image_body() : page_body();
        return orvel::bench::LocalReply{
            orvel::bench::local_reply_head(image ? "image/png" : "application/json", body.size()), &body};
      },
      4);
  return s;
}

Runtime& runtime() { return orvel::bench::client_runtime(4); }

std::size_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stoull(line.substr(std::string_view(field).size()));
  }
  return 0;
}

// The peak since the last reset; the reset makes the peak the current size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Runs `count` tasks made by `make(i)` at once and waits for all; returns
// how many failed.
template <typename Make>
int run_all(int count, Make make) {
  std::atomic<int> failed{0};
  std::atomic<int> running{count};
  std::promise<void> done;
  for (int i = 0; i < count; ++i) {
    auto work = make(i, &failed);
    asio::co_spawn(runtime().executor(), std::move(work), [&](std::exception_ptr) {
      if (--running == 0) done.set_value();
    });
  }
  done.get_future().wait();
  return failed.load();
}

void report(benchmark::State& state, std::size_t before_kib, std::size_t bodies) {
  const double rise = static_cast<double>(status_kib("VmHWM:") - before_kib) * 1024.0;
  state.counters["peak_rise_MiB"] = rise / (1 << 20);
  state.counters["bodies_MiB"] = static_cast<double>(bodies) / (1 << 20);
  state.counters["rise_per_body_byte"] = rise / static_cast<double>(bodies);
}

asio::awaitable<void> fetch_one_image(int i, std::atomic<int>* failed) {
  auto image = co_await api::fetch_image_cached("big" + std::to_string(i), ".png", false);
  if (!image || (*image)->size() != kImageBytes) ++*failed;
}

void BM_PeakMemoryOfConcurrentImages(benchmark::State& state) {
  const std::string base = server().base();
  runtime();
  image_body();
  api::IMAGE_CDN_HOST.store(std::make_shared<const std::string>(base));
  for (auto _ : state) {
    storage::memory::image_cache().remove_if([](const std::string&) { return true; });
    reset_peak();
    const std::size_t before = status_kib("VmRSS:");
    if (run_all(kImages, fetch_one_image) != 0) state.SkipWithError("an image failed");
    report(state, before, kImageBytes * kImages);
  }
}
BENCHMARK(BM_PeakMemoryOfConcurrentImages)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

asio::awaitable<void> fetch_one_page(std::string url, std::atomic<int>* failed) {
  api::HttpRequest request;
  request.url = std::move(url);
  auto page = co_await api::request_json<models::api::ThreadPage>(
      "bench", std::move(request), [](std::string_view body) -> std::expected<models::api::ThreadPage, std::string> {
        auto decoded = models::api::parse_thread_page_response(body);
        if (!decoded || decoded->index() != 2) return std::unexpected(std::string("not a page"));
        return std::move(std::get<2>(*decoded));
      });
  if (!page || page->thread.replies.size() != kReplies) ++*failed;
}

void BM_PeakMemoryOfConcurrentThreadPages(benchmark::State& state) {
  const std::string base = server().base();
  runtime();
  page_body();
  for (auto _ : state) {
    reset_peak();
    const std::size_t before = status_kib("VmRSS:");
    const int failed = run_all(kPages, [&base](int i, std::atomic<int>* f) {
      return fetch_one_page(base + "/api/thread?id=" + std::to_string(1000 + i), f);
    });
    if (failed != 0) state.SkipWithError("a page failed");
    report(state, before, page_body().size() * kPages);
  }
}
BENCHMARK(BM_PeakMemoryOfConcurrentThreadPages)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
