// Unary Echo calls per second through the service's gRPC server and
// through a reference server on the stock C++ gRPC library, with the same
// client and load, 1 and 64 calls in flight; and each server's memory.
//
// Both servers run as child processes (so that their memory is their own);
// the client is one asynchronous completion-queue loop in this process.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "bench/core_service.h"
#include "core/v1/core.grpc.pb.h"

namespace {

struct ChildServer {
  pid_t pid = -1;
  int stdin_fd = -1;
  int port = 0;
  std::unique_ptr<core::v1::CoreService::Stub> stub;

  static ChildServer start(const char* path) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::abort();
    ChildServer s;
    s.pid = fork();
    if (s.pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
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

}  // namespace
