// The real service's resident memory after large work, each figure beside
// the same service's memory before that work (x_ ratios: 1.0 is all of it
// given back).
//
// RebuildIdle   full rebuilds of the index over a store of
//               ORVEL_BENCH_REBUILD_POSTS posts (default 200,000), the first
//               the start-up rebuild, then RebuildSearchIndex four times;
//               the service's idle resident size after each once it has
//               settled. x_first: after the fifth over after the first.
// HeaderIdle    eight connections, each opening 1,000 calls whose header
//               blocks name one 4,000-byte header 15 times (about 60 KB
//               decoded from a few bytes sent), then closing; the idle
//               resident size before, while they are open, and after.
//               x_before: after over before.
// ORVEL_BENCH_CORE_BINARY runs another orvel-core build in its place.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/raw_http2.h"
#include "base/testing/temp_dir.h"
#include "bench/core_service.h"
#include "bench/corpus.h"
#include "bench/run_support.h"
#include "bench/store_fill.h"
#include "core/src/storage/db/store.h"

namespace {

namespace fs = std::filesystem;
namespace v1 = ::core::v1;
using orvel::bench::fail;
using orvel::bench::seconds_since;

constexpr std::size_t kRepliesPerThread = 19;

double rss_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long kib = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> kib;
      break;
    }
  }
  return static_cast<double>(kib) / 1024.0;
}

// The resident size once it has stopped moving: less than 1 MiB of change
// over two seconds (the engine's merges and the give-back run after the
// work itself), at most a minute.
double settled_rss_mib(pid_t pid) {
  const auto start = std::chrono::steady_clock::now();
  double last = rss_mib(pid);
  while (seconds_since(start) < 60) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double now = rss_mib(pid);
    if (std::abs(now - last) < 1.0) return now;
    last = now;
  }
  return last;
}

std::size_t rebuild_posts() {
  const char* text = std::getenv("ORVEL_BENCH_REBUILD_POSTS");
  return text != nullptr && *text != '\0' ? std::stoul(text) : 200'000;
}

v1::SearchIndexStatusResponse index_status(orvel::bench::CoreService& service) {
  grpc::ClientContext context;
  v1::SearchIndexStatusResponse status;
  const grpc::Status st = service.stub->GetSearchIndexStatus(&context, v1::EmptyRequest(), &status);
  if (!st.ok()) fail("GetSearchIndexStatus: " + st.error_message());
  if (status.has_last_rebuild_success() && !status.last_rebuild_success()) {
    fail("the service's rebuild failed: " + status.last_rebuild_error());
  }
  return status;
}

void wait_for_rebuild(orvel::bench::CoreService& service, std::size_t posts) {
  const auto start = std::chrono::steady_clock::now();
  while (seconds_since(start) < 900) {
    const auto status = index_status(service);
    if (status.available() && !status.rebuilding() && status.document_count() >= posts) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  fail("the service's index was not rebuilt in 15 minutes");
}

void RebuildIdle(benchmark::State& state) {
  const std::size_t posts = rebuild_posts();
  const orvel::base::testing::TempDir scratch("bench-rebuild-idle");
  const fs::path& root = scratch.path();
  const fs::path app_dir = root / "orvel";
  fs::create_directories(app_dir);
  fs::permissions(app_dir, fs::perms::owner_all);
  {
    auto store = orvel::core::storage::db::open_local_store(app_dir);
    if (!store) fail(store.error().chain_text());
  }
  {
    auto corpus = orvel::bench::Corpus::load();
    if (!corpus) fail(corpus.error());
    orvel::bench::fill_store(app_dir / "data.db", corpus->posts(posts, 38), kRepliesPerThread);
  }
  std::vector<double> idle;
  for (auto _ : state) {
    orvel::bench::CoreService service(orvel::bench::core_binary(ORVEL_CORE_BINARY), root, "https://127.0.0.1:9", "");
    wait_for_rebuild(service, posts);  // the start-up rebuild
    idle.push_back(settled_rss_mib(service.process.pid));
    for (int i = 0; i < 4; ++i) {
      grpc::ClientContext context;
      v1::SuccessResponse started;
      const grpc::Status st = service.stub->RebuildSearchIndex(&context, v1::EmptyRequest(), &started);
      if (!st.ok() || !started.success()) fail("RebuildSearchIndex did not start");
      // Seen running first: until then the status is the last rebuild's.
      const auto asked = std::chrono::steady_clock::now();
      while (!index_status(service).rebuilding() && seconds_since(asked) < 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      wait_for_rebuild(service, posts);
      idle.push_back(settled_rss_mib(service.process.pid));
    }
  }
  for (std::size_t i = 0; i < idle.size(); ++i) state.counters["rss_mib_" + std::to_string(i + 1)] = idle[i];
  state.counters["x_first"] = idle.back() / idle.front();
  state.counters["posts"] = static_cast<double>(posts);
}
BENCHMARK(RebuildIdle)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

int connect_to(const std::string& host, int port) {
  const bool v6 = host == "::1";
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc = -1;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (fd < 0 || rc != 0) fail("cannot connect to the service");
  return fd;
}

void HeaderIdle(benchmark::State& state) {
  const orvel::base::testing::TempDir scratch("bench-header-idle");
  const fs::path& root = scratch.path();
  double before = 0, during = 0, after = 0;
  for (auto _ : state) {
    orvel::bench::CoreService service(orvel::bench::core_binary(ORVEL_CORE_BINARY), root, "https://127.0.0.1:9", "");
    const pid_t pid = service.process.pid;
    before = settled_rss_mib(pid);
    const std::string calls = orvel::base::testing::heavy_header_calls("/core.v1.CoreService/Echo", 1000);
    std::vector<int> fds;
    for (int i = 0; i < 8; ++i) {
      const int fd = connect_to(service.host, service.port);
      std::size_t sent = 0;
      while (sent < calls.size()) {
        const ssize_t n = ::write(fd, calls.data() + sent, calls.size() - sent);
        if (n <= 0) fail("write to the service failed");
        sent += static_cast<std::size_t>(n);
      }
      fds.push_back(fd);
    }
    during = settled_rss_mib(pid);
    for (int fd : fds) ::close(fd);
    after = settled_rss_mib(pid);
  }
  state.counters["rss_mib_before"] = before;
  state.counters["rss_mib_open"] = during;
  state.counters["rss_mib_after"] = after;
  state.counters["x_before"] = after / before;
}
BENCHMARK(HeaderIdle)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
