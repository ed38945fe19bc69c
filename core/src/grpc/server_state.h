// What the server and its connections share; internal to the gRPC server.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <unordered_map>
#include <vector>

#include "core/src/grpc/dispatcher.h"
#include "core/src/grpc/memory_budget.h"
#include "core/src/grpc/server.h"
#include "core/src/runtime/event.h"
#include "core/src/runtime/runtime.h"

namespace orvel::core::rpc {

// Where a connection lives: one event loop (run by one thread), or a strand
// of an executor that several threads run. Either way what runs on it runs
// one step at a time.
using ConnectionExecutor = asio::any_io_executor;

// Awaited operations answer (error, result) instead of throwing.
inline constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);
inline constexpr std::string_view kLogTarget = "orvel_core::grpc::server";

// One client connection, as the server drives it. Every call but run()
// happens on the connection's executor.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual const ConnectionExecutor& executor() const = 0;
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
  // `one_thread_each`: every loop is run by one thread, and a connection
  // needs no strand on it; else each connection gets a strand of its loop.
  ServerState(std::vector<asio::any_io_executor> l, bool one_thread_each, std::shared_ptr<const Dispatcher> d,
              ServerOptions o)
      : loops(std::move(l)),
        strands(!one_thread_each),
        accept_executor(strands ? ConnectionExecutor(asio::make_strand(loops.front())) : loops.front()),
        dispatcher(std::move(d)),
        options(o),
        budget(o.memory_budget),
        give_back_memory(o.give_back_memory ? o.give_back_memory : give_back_memory_soon) {}

  // The executor of the next connection: the loops in turn.
  ConnectionExecutor next_connection_executor() {
    const auto& loop = loops[next_loop.fetch_add(1, std::memory_order_relaxed) % loops.size()];
    return strands ? ConnectionExecutor(asio::make_strand(loop)) : loop;
  }

  const std::vector<asio::any_io_executor> loops;  // the first one accepts
  const bool strands;
  std::atomic<std::size_t> next_loop{0};
  const ConnectionExecutor accept_executor;
  std::shared_ptr<const Dispatcher> dispatcher;
  ServerOptions options;
  MemoryBudget budget;
  std::function<void()> give_back_memory;
  std::size_t max_connections = SIZE_MAX;  // set when serving starts

  mutable std::mutex mutex;
  bool shutting_down = false;
  asio::ip::tcp::acceptor* acceptor = nullptr;  // touched on accept_executor only
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
  // Set once shutting down with no connection left.
  OneShotEvent drained;

  // After the connection has let go of its calls.
  void unregister(Connection* c) {
    bool last = false;
    {
      std::lock_guard lock(mutex);
      connections.erase(c);
      last = shutting_down && connections.empty();
    }
    if (budget.take_fallen()) give_back_memory();
    if (last) drained.set();
  }
};

// A connection on an accepted socket; `executor` is the one its socket was
// accepted on.
std::shared_ptr<Connection> make_connection(asio::ip::tcp::socket socket, ConnectionExecutor executor,
                                            std::shared_ptr<ServerState> server);

}  // namespace orvel::core::rpc
