// Serves the CoreService handler table on 127.0.0.1, port chosen by the
// system, for tests and benchmarks that talk to it over a real socket.
//
//   grpc-test-server [--fixtures] [--threads N] [--buffer-budget BYTES]
//
// Prints the port on one line of standard output, then serves until
// standard input ends, drains open calls and exits 0. With --fixtures some
// slots answer canned outcomes that the protocol tests need.
#include <asio.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/src/handlers/core_service.h"
#include "core/src/grpc/server.h"

namespace {

using namespace orvel::core::rpc;

// Gives its chunks in order, then ends with `end` (status 0: plainly).
// `taken`, when given, counts the chunks the server has asked for.
class ListStream final : public ImageStream {
 public:
  ListStream(std::vector<std::string> chunks, RpcStatus end, std::shared_ptr<std::atomic<int>> taken = nullptr)
      : chunks_(std::move(chunks)), end_(std::move(end)), taken_(std::move(taken)) {}

  asio::awaitable<std::optional<Reply<v1::ImageResponse>>> next() override {
    if (next_ < chunks_.size()) {
      if (taken_) ++*taken_;
      v1::ImageResponse item;
      item.set_data(chunks_[next_++]);
      item.set_file_name("cover.jpg");
      co_return item;
    }
    if (end_.code != code::kOk && !ended_) {
      ended_ = true;
      co_return std::unexpected(end_);
    }
    co_return std::nullopt;
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
  RpcStatus end_;
  bool ended_ = false;
  std::shared_ptr<std::atomic<int>> taken_;
};

// How many chunks the server has asked of the latest GetRandomCover
// stream: what it holds for a client that stops reading.
std::atomic<std::shared_ptr<std::atomic<int>>> latest_cover_taken;

void install_fixtures(CoreServiceHandler& table) {
  // Three items, then a status.
  table.GetImage = [](v1::GetImageRequest,
                      Metadata) -> asio::awaitable<Reply<std::unique_ptr<ImageStream>>> {
    co_return std::make_unique<ListStream>(
        std::vector<std::string>{"one", "two", "three"},
        RpcStatus{code::kNotFound, "图片获取失败｜资源不存在（404）", {}});
  };
  // 48 chunks of 512 KiB each, byte value = chunk number; ends with status 0.
  table.GetRandomCover = [](v1::EmptyRequest,
                            Metadata) -> asio::awaitable<Reply<std::unique_ptr<ImageStream>>> {
    std::vector<std::string> chunks;
    for (int i = 0; i < 48; ++i) chunks.emplace_back(512 * 1024, static_cast<char>(i));
    auto taken = std::make_shared<std::atomic<int>>(0);
    latest_cover_taken.store(taken);
    co_return std::make_unique<ListStream>(std::move(chunks), RpcStatus{}, std::move(taken));
  };
  // The count of chunks taken from the latest GetRandomCover stream, as
  // the message ("-1" before the first).
  table.DelFeed = [](v1::DelFeedRequest, Metadata) -> asio::awaitable<Reply<v1::MessageResponse>> {
    const auto taken = latest_cover_taken.load();
    v1::MessageResponse response;
    response.set_message(std::to_string(taken ? taken->load() : -1));
    co_return response;
  };
  // A status with an empty message.
  table.DeleteTip = [](v1::DeleteTipRequest,
                       Metadata) -> asio::awaitable<Reply<v1::SuccessResponse>> {
    co_return std::unexpected(RpcStatus{code::kInternal, "", {}});
  };
  // A handler that takes its time: as many milliseconds as `limit` says.
  table.Search = [](v1::SearchRequest request,
                    Metadata) -> asio::awaitable<Reply<v1::SearchResponse>> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(request.limit()));
    co_await timer.async_wait(asio::use_awaitable);
    v1::SearchResponse response;
    response.set_total(static_cast<int>(request.limit()));
    co_return response;
  };
  // The request metadata whose names start with "x-", as "name=value;...".
  table.AddFeed = [](v1::AddFeedRequest,
                     Metadata metadata) -> asio::awaitable<Reply<v1::MessageResponse>> {
    v1::MessageResponse response;
    std::string text;
    for (const auto& [name, value] : metadata) {
      if (name.starts_with("x-")) text += name + "=" + value + ";";
    }
    response.set_message(text);
    co_return response;
  };
}

}  // namespace

int main(int argc, char** argv) {
  bool fixtures = false;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--fixtures") fixtures = true;
    if (arg == "--threads" && i + 1 < argc) threads = static_cast<unsigned>(std::stoul(argv[++i]));
    if (arg == "--buffer-budget" && i + 1 < argc)
      options.connection_buffer_budget = std::stoul(argv[++i]);
    if (arg == "--memory-budget" && i + 1 < argc) options.memory_budget = std::stoul(argv[++i]);
    if (arg == "--max-streams" && i + 1 < argc)
      options.max_concurrent_streams = static_cast<std::uint32_t>(std::stoul(argv[++i]));
    if (arg == "--preface-timeout-ms" && i + 1 < argc)
      options.preface_timeout = std::chrono::milliseconds(std::stoul(argv[++i]));
    if (arg == "--idle-timeout-ms" && i + 1 < argc)
      options.idle_timeout = std::chrono::milliseconds(std::stoul(argv[++i]));
  }

  CoreServiceHandler table = make_base_handler();
  if (fixtures) install_fixtures(table);
  auto dispatcher = std::make_shared<const CoreServiceDispatcher>(
      std::make_shared<const CoreServiceHandler>(std::move(table)));

  asio::io_context io(static_cast<int>(threads));
  asio::ip::tcp::acceptor acceptor(io,
                                   asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);

  GrpcServer server(io.get_executor(), dispatcher, options);
  int exit_status = 0;
  asio::co_spawn(io, server.serve(std::move(acceptor)),
                 [&io, &exit_status](std::exception_ptr e, orvel::base::Status served) {
                   if (e || !served) {
                     std::fprintf(stderr, "Error: %s\n",
                                  served ? "serving failed" : served.error().message().c_str());
                     exit_status = 1;
                   }
                   io.stop();
                 });

  std::thread stdin_watch([&server] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server.shutdown();
  });

  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : workers) t.join();
  if (exit_status != 0) std::_Exit(exit_status);  // the standard-input reader may still wait
  stdin_watch.join();
  return 0;
}
