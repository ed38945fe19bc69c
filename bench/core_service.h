// The real service for the RPC benchmarks: orvel-core started as a child
// process the way the front end starts it, and a client that keeps a number
// of asynchronous calls in flight on one completion queue.
#pragma once

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/core_process.h"
#include "core/v1/core.grpc.pb.h"

namespace orvel::bench {

// A line from a descriptor, without its line feed.
inline std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// The digits of the number after "key": in a JSON line; empty when absent.
inline std::string json_number_after(const std::string& text, const std::string& key) {
  const auto at = text.find("\"" + key + "\":");
  if (at == std::string::npos) return "";
  std::size_t i = at + key.size() + 3;
  while (i < text.size() && text[i] == ' ') ++i;
  std::string out;
  while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) != 0)) out.push_back(text[i++]);
  return out;
}

// The orvel-core to measure: ORVEL_BENCH_CORE_BINARY when set (another
// build, for a comparison in the same conditions), else `built`.
inline const char* core_binary(const char* built) {
  const char* other = std::getenv("ORVEL_BENCH_CORE_BINARY");
  return other != nullptr && *other != '\0' ? other : built;
}

// orvel-core (the binary at `binary`) on its own configuration folder: the
// application directory is config_home/orvel. The forum is api_base, its
// certificate authority ca_file (none when empty), the image host
// image_cdn. Ends the benchmark when the service does not report `ready`.
struct CoreService {
  Started process;
  std::unique_ptr<::core::v1::CoreService::Stub> stub;
  std::string host;  // as the `ready` line gives it, without brackets
  int port = 0;

  CoreService(const char* binary, const std::filesystem::path& config_home, const std::string& api_base,
              const std::string& ca_file, const std::string& image_cdn = "https://127.0.0.1:9") {
    std::vector<std::string> extra = {"ORVEL_BASE_API_URL=" + api_base, "ORVEL_IMAGE_CDN_URL=" + image_cdn,
                                      "CORE_LOG=error"};
    if (!ca_file.empty()) extra.push_back("SSL_CERT_FILE=" + ca_file);
    process = spawn_core(config_home, binary, extra);
    const std::string ready = read_line(process.stderr_fd);
    ::close(process.stderr_fd);
    process.stderr_fd = -1;
    const std::string port_text = json_number_after(ready, "port");
    if (ready.find("\"event\":\"ready\"") == std::string::npos || port_text.empty()) {
      std::fprintf(stderr, "orvel-core did not start: %s\n", ready.c_str());
      std::exit(1);
    }
    host = ready.find("\"host\":\"::1\"") != std::string::npos ? "::1" : "127.0.0.1";
    port = std::stoi(port_text);
    grpc::ChannelArguments args;
    args.SetInt("grpc.use_local_subchannel_pool", 1);
    args.SetMaxReceiveMessageSize(-1);  // a batch's trees run to megabytes
    stub = ::core::v1::CoreService::NewStub(
        grpc::CreateCustomChannel((host == "::1" ? "[::1]" : host) + ":" + port_text,
                                  grpc::InsecureChannelCredentials(), args));
  }
  CoreService(const CoreService&) = delete;
  CoreService& operator=(const CoreService&) = delete;
  ~CoreService() { stop(process); }
};

template <typename Response>
struct PendingCall {
  grpc::ClientContext context;
  Response response;
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncResponseReader<Response>> reader;
};

// `total` calls made by `start` (which begins one call on the queue),
// keeping `in_flight` of them open at a time; a failed call ends the
// benchmark. `done` (when given) sees each answer.
template <typename Response, typename Start, typename Done>
void run_calls(grpc::CompletionQueue& cq, int total, int in_flight, Start start, Done done) {
  int started = 0, finished = 0;
  auto start_one = [&] {
    auto* call = new PendingCall<Response>;
    call->reader = start(&call->context, &cq);
    call->reader->Finish(&call->response, &call->status, call);
    ++started;
  };
  while (started < in_flight && started < total) start_one();
  void* tag = nullptr;
  bool ok = false;
  while (finished < total && cq.Next(&tag, &ok)) {
    auto* call = static_cast<PendingCall<Response>*>(tag);
    if (!ok || !call->status.ok()) {
      std::fprintf(stderr, "call failed: %d %s\n", call->status.error_code(), call->status.error_message().c_str());
      std::exit(1);
    }
    done(call->response);
    delete call;
    ++finished;
    if (started < total) start_one();
  }
}

template <typename Response, typename Start>
void run_calls(grpc::CompletionQueue& cq, int total, int in_flight, Start start) {
  run_calls<Response>(cq, total, in_flight, start, [](const Response&) {});
}

// Shuts the queue down and takes every event left on it.
inline void drain(grpc::CompletionQueue& cq) {
  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
  }
}

}  // namespace orvel::bench
