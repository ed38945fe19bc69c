// What the server and its connections share; internal to the gRPC server.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <unordered_map>

#include "core/src/grpc/dispatcher.h"
#include "core/src/grpc/memory_budget.h"
#include "core/src/grpc/server.h"
#include "core/src/runtime/event.h"

namespace orvel::core::rpc {

using Strand = asio::strand<asio::any_io_executor>;

// Awaited operations answer (error, result) instead of throwing.
inline constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);
inline constexpr std::string_view kLogTarget = "orvel_core::grpc::server";

// One client connection, as the server drives it. Every call but run()
// happens on the connection's strand.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual const Strand& strand() const = 0;
  // Serves the connection until it closes.
  virtual asio::awaitable<void> run() = 0;
  // Stops taking new calls and closes once the open ones have ended.
  virtual void start_shutdown() = 0;
  // Closes now, cancelling open calls.
  virtual void close_now() = 0;
  // How good the connection is to close when descriptors run short, read
  // from any thread: one that never sent its preface, then an idle one,
  // then one whose calls have all sent nothing for the held-call grace;
  // in each the longest waiting first (smaller is better). Nothing while a
  // call is being answered or still receiving.
  virtual std::optional<std::pair<int, std::int64_t>> eviction_rank() const = 0;
};

struct ServerState {
  ServerState(asio::any_io_executor ex, std::shared_ptr<const Dispatcher> d, ServerOptions o)
      : executor(std::move(ex)),
        accept_strand(asio::make_strand(executor)),
        dispatcher(std::move(d)),
        options(o),
        budget(o.memory_budget) {}

  asio::any_io_executor executor;
  Strand accept_strand;
  std::shared_ptr<const Dispatcher> dispatcher;
  ServerOptions options;
  MemoryBudget budget;
  std::size_t max_connections = SIZE_MAX;  // set when serving starts

  mutable std::mutex mutex;
  bool shutting_down = false;
  asio::ip::tcp::acceptor* acceptor = nullptr;  // touched on accept_strand only
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
  // Set once shutting down with no connection left.
  OneShotEvent drained;

  void unregister(Connection* c) {
    bool last = false;
    {
      std::lock_guard lock(mutex);
      connections.erase(c);
      last = shutting_down && connections.empty();
    }
    if (last) drained.set();
  }
};

// A connection on an accepted socket; `strand` is the one its socket was
// accepted on.
std::shared_ptr<Connection> make_connection(asio::ip::tcp::socket socket, Strand strand,
                                            std::shared_ptr<ServerState> server);

}  // namespace orvel::core::rpc
