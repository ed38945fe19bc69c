// The reference for the RPC benchmark: the same Echo over the stock C++
// gRPC library (callback API), on 127.0.0.1 with a port chosen by the
// system. Prints the port, serves until standard input ends.
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <iostream>
#include <random>
#include <string>

#include "core/v1/core.grpc.pb.h"

namespace {

class EchoService final : public core::v1::CoreService::CallbackService {
  grpc::ServerUnaryReactor* Echo(grpc::CallbackServerContext* context,
                                 const core::v1::EchoRequest* request,
                                 core::v1::MessageResponse* response) override {
    thread_local std::mt19937 engine{std::random_device{}()};
    const int n = std::uniform_int_distribution<int>(0, 255)(engine);
    response->set_message("你好早(\u3000\uFF9F 3\uFF9F) " + request->message() + " + " +
                          std::to_string(n) + "!");
    auto* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

}  // namespace

int main() {
  EchoService service;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  if (!server || port == 0) return 1;
  std::printf("%d\n", port);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server->Shutdown();
  server->Wait();
  return 0;
}
