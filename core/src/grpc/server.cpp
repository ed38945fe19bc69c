#include "core/src/grpc/server.h"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <sys/resource.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "base/log.h"
#include "base/panic.h"
#include "core/src/grpc/server_state.h"

namespace orvel::core::rpc {

namespace {

using asio::ip::tcp;

}  // namespace

GrpcServer::GrpcServer(std::vector<asio::any_io_executor> loops,
                       std::shared_ptr<const Dispatcher> dispatcher, ServerOptions options)
    : state_(std::make_shared<ServerState>(std::move(loops), /*one_thread_each=*/true, std::move(dispatcher),
                                           options)) {
  ORVEL_CHECK(!state_->loops.empty());
}

GrpcServer::GrpcServer(asio::any_io_executor executor,
                       std::shared_ptr<const Dispatcher> dispatcher,
                       ServerOptions options)
    : state_(std::make_shared<ServerState>(std::vector<asio::any_io_executor>{std::move(executor)},
                                           /*one_thread_each=*/false, std::move(dispatcher), options)) {}

GrpcServer::~GrpcServer() { abort(); }

namespace {

// At the descriptor limit less the reserve, the connection to close to make
// room for one more: the best by eviction_rank. Null when there is room already or when every
// connection has a call open (`full` tells which).
std::shared_ptr<Connection> pick_victim(ServerState& state, const Connection* newcomer, bool& full) {
  std::shared_ptr<Connection> victim;
  std::pair<int, std::int64_t> best{std::numeric_limits<int>::max(), std::numeric_limits<std::int64_t>::max()};
  std::lock_guard lock(state.mutex);
  full = state.connections.size() >= state.max_connections;
  if (!full) return nullptr;
  for (auto& [raw, weak] : state.connections) {
    if (raw == newcomer) continue;
    auto c = weak.lock();
    if (!c) continue;
    const auto rank = c->eviction_rank();
    if (rank && *rank < best) {
      best = *rank;
      victim = std::move(c);
    }
  }
  return victim;
}

// Closes `victim` on its executor if it is still a candidate; true if it
// closed.
asio::awaitable<bool> close_if_idle(std::shared_ptr<Connection> victim) {
  if (!victim->eviction_rank()) co_return false;  // a call began or moved meanwhile
  victim->close_now();
  co_return true;
}

// Makes room for one more connection, closing idle ones as pick_victim
// says. Completes only once the victim has closed: the victim stays
// registered until then, so a burst of new connections accepted before it
// closed would all pick it again, and the process would run out of
// descriptors. False when every connection has a call open.
asio::awaitable<bool> make_room(ServerState& state, const Connection* newcomer) {
  for (;;) {
    bool full = false;
    std::shared_ptr<Connection> victim = pick_victim(state, newcomer, full);
    if (!full) co_return true;
    if (!victim) co_return false;
    base::log_debug(kLogTarget, "连接数已达上限，关闭等待最久的空闲连接");
    const ConnectionExecutor executor = victim->executor();
    // Named: g++ 12 mishandles temporaries passed to a coroutine inside
    // co_await.
    asio::awaitable<bool> closing = close_if_idle(std::move(victim));
    if (co_await asio::co_spawn(executor, std::move(closing), asio::use_awaitable)) co_return true;
  }
}

asio::awaitable<void> run_connection(std::shared_ptr<Connection> connection) { co_await connection->run(); }

// Connections one process may keep: its descriptor limit less the reserve.
std::size_t connection_limit(std::size_t reserve) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  return soft > reserve + 1 ? soft - reserve : 1;
}

// Accept failures that pass: out of descriptors or memory, a client that
// gave up before we took its connection.
bool transient_accept_error(const asio::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::would_block ||
         ec.value() == ENFILE || ec.value() == EPERM || ec.value() == EPROTO;
}

}  // namespace

asio::awaitable<base::Status> GrpcServer::serve(tcp::acceptor acceptor) {
  auto state = state_;
  // Gives the error that ended serving, if one did.
  auto accept_loop = [](std::shared_ptr<ServerState> state,
                        tcp::acceptor acceptor) -> asio::awaitable<asio::error_code> {
    {
      std::lock_guard lock(state->mutex);
      if (state->shutting_down) co_return asio::error_code();
    }
    asio::error_code error;
    // A bound acceptor that is not listening yet starts here; listening
    // again only sets the backlog.
    acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) co_return error;
    state->acceptor = &acceptor;
    state->max_connections = connection_limit(state->options.descriptor_reserve);
    asio::steady_timer backoff(state->accept_executor);
    for (;;) {
      // The socket joins its connection's loop as it is accepted.
      ConnectionExecutor executor = state->next_connection_executor();
      auto [ec, socket] = co_await acceptor.async_accept(executor, kUseTuple);
      if (ec) {
        if (!acceptor.is_open() || ec == asio::error::operation_aborted) break;
        if (!transient_accept_error(ec)) {
          error = ec;
          break;
        }
        // Wait a little instead of spinning on the same failure.
        base::log_warn(kLogTarget, "接受 RPC 连接失败", {{"error", ec.message()}});
        backoff.expires_after(std::chrono::milliseconds(100));
        co_await backoff.async_wait(kUseTuple);
        continue;
      }
      asio::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto connection = make_connection(std::move(socket), executor, state);
      const bool room = co_await make_room(*state, connection.get());
      if (!room) {
        base::log_debug(kLogTarget, "连接数已达上限且均有调用在进行，拒绝新连接");
        continue;  // the socket closes with the connection, which never ran
      }
      {
        std::lock_guard lock(state->mutex);
        if (state->shutting_down) break;
        state->connections.emplace(connection.get(), connection);
      }
      // The coroutine owns the connection: on another loop it starts later,
      // after this loop has let go of it.
      asio::co_spawn(executor, run_connection(std::move(connection)), asio::detached);
    }
    state->acceptor = nullptr;
    co_return error;
  };
  const asio::error_code error = co_await asio::co_spawn(
      state->accept_executor, accept_loop(state, std::move(acceptor)), asio::use_awaitable);
  if (error) shutdown();  // the open calls still finish
  // Draining: the last connection to close as its calls end sets the event.
  co_await state->drained.wait();
  if (error) co_return base::make_error(error.message());
  co_return base::Status();
}

namespace {

// Closes the listener and hands every open connection to `act` on its
// executor.
template <typename Act>
void stop_server(const std::shared_ptr<ServerState>& shared, Act act) {
  ServerState& state = *shared;
  std::vector<std::shared_ptr<Connection>> open;
  bool none_left = false;
  {
    std::lock_guard lock(state.mutex);
    state.shutting_down = true;
    none_left = state.connections.empty();
    for (auto& [raw, weak] : state.connections) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  if (none_left) state.drained.set();
  asio::post(state.accept_executor, [shared] {
    if (shared->acceptor != nullptr) {
      asio::error_code ignored;
      shared->acceptor->close(ignored);
    }
  });
  for (auto& c : open) asio::post(c->executor(), [c, act] { act(*c); });
}

}  // namespace

void GrpcServer::shutdown() {
  stop_server(state_, [](Connection& c) { c.start_shutdown(); });
}

void GrpcServer::abort() {
  stop_server(state_, [](Connection& c) { c.close_now(); });
}

std::size_t GrpcServer::connection_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections.size();
}

std::size_t GrpcServer::memory_in_use() const { return state_->budget.used(); }

}  // namespace orvel::core::rpc
