// Unary Echo calls per second through the service's gRPC server and
// through a reference server on the stock C++ gRPC library, with the same
// client and load, 1 and 64 calls in flight; and each server's memory.
//
// Both servers run as child processes (so that their memory is their own);
// the client is one asynchronous completion-queue loop in this process.
//
// EchoLoad: the real orvel-core binary and the reference server under many
// calls at once (connections x streams, ORVEL_BENCH_LOAD, default 8x32 and
// 200,000 calls), driven by a lean HTTP/2 client (h2_load.h); both servers
// run on the processors ORVEL_BENCH_SERVER_CPUS names ("0-3"; default: the
// benchmark's own), so pin the benchmark to the others:
//   ORVEL_BENCH_SERVER_CPUS=0-3 taskset -c 4-7 bench_rpc --benchmark_filter=EchoLoad
// ORVEL_BENCH_CORE_BINARY runs another orvel-core build in its place.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/testing/temp_dir.h"
#include "bench/core_service.h"
#include "bench/h2_load.h"
#include "core/v1/core.grpc.pb.h"

namespace {

struct ChildServer {
  pid_t pid = -1;
  int stdin_fd = -1;
  int port = 0;
  std::unique_ptr<core::v1::CoreService::Stub> stub;

  static ChildServer start(const char* path) {
    int in[2], out[2];
    // Close-on-exec: each server keeps only the ends dup2 gives it. A server
    // started later that inherited the write end of an earlier one's
    // standard input would keep that input open after its owner closed it,
    // and the owner's wait for it at exit would never end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    ChildServer s;
    s.pid = fork();
    if (s.pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // ORVEL_RPC_BENCH_ARGS: extra arguments for the service's test server.
      const char* extra = std::getenv("ORVEL_RPC_BENCH_ARGS");
      if (extra != nullptr && std::string(path) == ORVEL_RPC_SERVER) {
        execl("/bin/sh", "sh", "-c", (std::string("exec ") + path + " " + extra).c_str(),
              static_cast<char*>(nullptr));
      }
      execl(path, path, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    s.stdin_fd = in[1];
    char buf[32] = {};
    std::size_t n = 0;
    while (n < sizeof buf - 1 && read(out[0], buf + n, 1) == 1 && buf[n] != '\n') ++n;
    close(out[0]);
    s.port = std::atoi(buf);
    if (s.port == 0) {
      std::fprintf(stderr, "could not start %s\n", path);
      std::exit(1);
    }
    grpc::ChannelArguments args;
    args.SetInt("grpc.use_local_subchannel_pool", 1);
    s.stub = core::v1::CoreService::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(s.port), grpc::InsecureChannelCredentials(), args));
    return s;
  }

  // Resident and peak resident memory of the server, in KiB.
  std::pair<long, long> memory_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    long rss = 0, hwm = 0;
    std::string key;
    while (status >> key) {
      if (key == "VmRSS:") status >> rss;
      if (key == "VmHWM:") status >> hwm;
    }
    return {rss, hwm};
  }

  ~ChildServer() {
    if (pid > 0) {
      close(stdin_fd);
      int st = 0;
      waitpid(pid, &st, 0);
    }
  }
  ChildServer() = default;
  ChildServer(ChildServer&& o) noexcept
      : pid(std::exchange(o.pid, -1)),
        stdin_fd(o.stdin_fd),
        port(o.port),
        stub(std::move(o.stub)) {}
};

ChildServer& server(int which) {
  static ChildServer ours = ChildServer::start(ORVEL_RPC_SERVER);
  static ChildServer reference = ChildServer::start(ORVEL_RPC_REFERENCE_SERVER);
  return which == 0 ? ours : reference;
}

// Runs `total` Echo calls keeping `in_flight` of them open at a time.
void run_calls(core::v1::CoreService::Stub& stub, grpc::CompletionQueue& cq, int total, int in_flight) {
  core::v1::EchoRequest request;
  request.set_message("bench");
  orvel::bench::run_calls<core::v1::MessageResponse>(
      cq, total, in_flight,
      [&](grpc::ClientContext* context, grpc::CompletionQueue* queue) { return stub.AsyncEcho(context, request, queue); });
}

void BM_Echo(benchmark::State& state) {
  ChildServer& s = server(static_cast<int>(state.range(0)));
  const int in_flight = static_cast<int>(state.range(1));
  constexpr int kBatch = 2000;
  grpc::CompletionQueue cq;
  run_calls(*s.stub, cq, 200, in_flight);  // connection up, caches warm
  for (auto _ : state) run_calls(*s.stub, cq, kBatch, in_flight);
  state.SetItemsProcessed(state.iterations() * kBatch);
  const auto [rss, hwm] = s.memory_kib();
  state.counters["server_rss_kib"] = static_cast<double>(rss);
  state.counters["server_peak_kib"] = static_cast<double>(hwm);
  state.SetLabel(state.range(0) == 0 ? "orvel" : "reference");
  orvel::bench::drain(cq);
}

BENCHMARK(BM_Echo)
    ->ArgNames({"server", "in_flight"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 64})
    ->Args({1, 64})
    ->UseRealTime()
    ->MinTime(3.0)
    ->Unit(benchmark::kMillisecond);

// ---- EchoLoad

// "0-3,6": the processors named; empty when `text` is empty.
cpu_set_t parse_cpus(const std::string& text) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = text.find(',', i);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(i, end - i);
    const auto dash = part.find('-');
    const int first = std::stoi(part.substr(0, dash));
    const int last = dash == std::string::npos ? first : std::stoi(part.substr(dash + 1));
    for (int c = first; c <= last; ++c) CPU_SET(c, &set);
    i = end + 1;
  }
  return set;
}

// Runs `start` (which starts a child process) with the calling thread on
// the server's processors, which the child inherits.
template <typename Start>
auto on_server_cpus(Start start) {
  const char* cpus = std::getenv("ORVEL_BENCH_SERVER_CPUS");
  cpu_set_t saved;
  sched_getaffinity(0, sizeof saved, &saved);
  if (cpus != nullptr && *cpus != '\0') {
    const cpu_set_t server = parse_cpus(cpus);
    if (sched_setaffinity(0, sizeof server, &server) != 0) orvel::bench::fail("cannot pin to ORVEL_BENCH_SERVER_CPUS");
  }
  auto started = start();
  sched_setaffinity(0, sizeof saved, &saved);
  return started;
}

struct LoadShape {
  unsigned connections = 8;
  unsigned streams = 32;
  std::uint64_t calls = 200000;
};

// ORVEL_BENCH_LOAD: "connections x streams x calls", e.g. "8x32x200000".
LoadShape load_shape() {
  LoadShape shape;
  const char* text = std::getenv("ORVEL_BENCH_LOAD");
  if (text != nullptr && std::sscanf(text, "%ux%ux%lu", &shape.connections, &shape.streams, &shape.calls) != 3) {
    orvel::bench::fail("ORVEL_BENCH_LOAD is connections x streams x calls, e.g. 8x32x200000");
  }
  return shape;
}

double load_rate(const std::string& host, int port, const LoadShape& shape) {
  core::v1::EchoRequest request;
  request.set_message("bench");
  orvel::bench::H2Load load(host, static_cast<std::uint16_t>(port), "/core.v1.CoreService/Echo",
                            request.SerializeAsString());
  const auto result = load.run(shape.connections, shape.streams, shape.calls);
  if (result.failed != 0 || result.ok != shape.calls) {
    orvel::bench::fail("load calls failed: " + std::to_string(result.failed) + " of " + std::to_string(shape.calls));
  }
  return static_cast<double>(result.ok) / result.seconds;
}

// Each iteration loads the reference server, then orvel-core, with the same
// calls: x_reference is the pair's ratio.
void BM_EchoLoad(benchmark::State& state) {
  const LoadShape shape = load_shape();
  // Destroyed at exit in the reverse order: the service is told to stop
  // before its folder is removed, then the reference server's input closed.
  static ChildServer reference = on_server_cpus([] { return ChildServer::start(ORVEL_RPC_REFERENCE_SERVER); });
  static const orvel::base::testing::TempDir home("bench-rpc-load");
  static const std::unique_ptr<orvel::bench::CoreService> core_service = on_server_cpus([] {
    return std::make_unique<orvel::bench::CoreService>(orvel::bench::core_binary(ORVEL_CORE_BINARY), home.path(),
                                                       "https://127.0.0.1:9", "");
  });
  const orvel::bench::CoreService& core = *core_service;
  const LoadShape warm{shape.connections, shape.streams, std::max<std::uint64_t>(shape.calls / 10, 1000)};
  load_rate("127.0.0.1", reference.port, warm);
  load_rate(core.host, core.port, warm);
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    theirs = load_rate("127.0.0.1", reference.port, shape);
    ours = load_rate(core.host, core.port, shape);
  }
  state.counters["orvel_calls_s"] = ours;
  state.counters["reference_calls_s"] = theirs;
  state.counters["x_reference"] = ours / theirs;
  state.SetLabel(std::to_string(shape.connections) + "x" + std::to_string(shape.streams));
}
BENCHMARK(BM_EchoLoad)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
