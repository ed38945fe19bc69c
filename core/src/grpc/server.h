// The gRPC server of the service: HTTP/2 with prior knowledge (h2c) on a
// plaintext listener, calls dispatched by path to a service's method table.
// Connections are spread over the runtime's event loops as they are
// accepted; a connection stays on its loop, and so do its calls' handlers
// and whatever they resume, so that serving a call hands nothing from one
// thread to another but its blocking work.
//
// A call, from the server's side:
//   headers  -> path lookup (unknown: status 12, body never read),
//               "grpc-encoding" check, "grpc-timeout" deadline
//   body     -> gRPC message frames: flag (1 byte), length (4 bytes, big
//               endian), message; length checked before its bytes arrive
//   handler  -> runs on the connection's loop once the client has sent
//               everything; the first frame is the request
//   answer   -> headers, one frame (unary) or a frame per item (streaming),
//               trailers with "grpc-status"; or one trailers-only header block
//               when the call ends with a status before any answer.
//
// Nothing a client sends can take the server down: a connection's failure
// ends that connection only, a call's failure is that call's status.
//
// The pieces: request_reader.h reads the message framing and keeps the
// flow-control credit, answer.h holds the answer side, connection.cpp runs
// one HTTP/2 session and its calls, and this class accepts and drains.
//
// Use:
//   std::shared_ptr<const Dispatcher> dispatcher = ...;  // a service's method table
//                                                        // (src/handlers/core_service.h)
//   GrpcServer server(runtime.loops(), dispatcher);
//   base::Status served = co_await server.serve(std::move(bound_acceptor));  // until shutdown()
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"
#include "core/src/grpc/dispatcher.h"

namespace orvel::core::rpc {

struct ServerState;  // shared with the connections, which may outlive the server

struct ServerOptions {
  // Streams that one connection may have open at a time. A client that opens
  // more has the excess refused (RST_STREAM REFUSED_STREAM); its other calls
  // go on.
  std::uint32_t max_concurrent_streams = 1024;
  // Request bytes that one connection may hold in messages being received.
  // A message is charged in full when its frame header announces it; one
  // that does not fit is refused with RESOURCE_EXHAUSTED before its bytes
  // arrive, so partial frames can never hold the connection's window shut.
  std::size_t connection_buffer_budget = 64u << 20;
  // Bytes held for all connections together: decoded request headers,
  // messages being received, answers not yet taken (see memory_budget.h).
  // When it is spent new streams are refused and messages that do not fit
  // get RESOURCE_EXHAUSTED.
  std::size_t memory_budget = 128u << 20;
  // Answer bytes queued per streaming call before the next item is asked for.
  std::size_t stream_high_water = 1u << 20;
  // A connection that has not sent the HTTP/2 preface within this is closed.
  std::chrono::milliseconds preface_timeout{5000};
  // A connection with no open stream for this long is told to go away
  // (GOAWAY without error; a client reconnects when it needs to) and closed.
  std::chrono::milliseconds idle_timeout{120000};
  // Descriptors kept free of connections: at the process's limit less this,
  // a new connection replaces the one that has been idle longest, so that
  // the front end can always connect. A connection whose open calls are all
  // still waiting for their request and that has sent nothing for
  // held_call_grace counts too (after every idle one): calls that send
  // nothing must not lock the front end out.
  std::size_t descriptor_reserve = 64;
  std::chrono::milliseconds held_call_grace{2000};
  // Run when a connection closes after the memory budget's use fell from a
  // large peak (memory_budget.h), to give the memory the connections held
  // back to the system. Empty: give_back_memory_soon() of the runtime.
  std::function<void()> give_back_memory;
};

class GrpcServer {
 public:
  // Connections go to `loops` in turn; the first one also accepts.
  // requires: each loop is run by one thread (the runtime's loops are), so
  // that what runs on it needs no strand; at least one loop.
  GrpcServer(std::vector<asio::any_io_executor> loops,
             std::shared_ptr<const Dispatcher> dispatcher, ServerOptions options = {});
  // Everything on `executor`, which any number of threads may run: each
  // connection runs on a strand of it.
  GrpcServer(asio::any_io_executor executor,
             std::shared_ptr<const Dispatcher> dispatcher, ServerOptions options = {});
  ~GrpcServer();
  GrpcServer(const GrpcServer&) = delete;
  GrpcServer& operator=(const GrpcServer&) = delete;

  // Accepts and serves connections on a bound acceptor until shutdown();
  // completes when every connection has been drained and closed. When
  // accepting fails for good, the open calls are drained the same way and
  // the failure is the result.
  asio::awaitable<base::Status> serve(asio::ip::tcp::acceptor acceptor);

  // Thread-safe, idempotent. Stops accepting, tells every client (GOAWAY)
  // that no new calls are taken, and lets open calls finish; connections
  // close as their last call ends.
  void shutdown();

  // Thread-safe. Closes every connection now, cancelling open calls.
  void abort();

  // Connections currently open (for tests and diagnostics).
  std::size_t connection_count() const;
  // Bytes held of the memory budget (for tests and diagnostics).
  std::size_t memory_in_use() const;

 private:
  std::shared_ptr<ServerState> state_;
};

}  // namespace orvel::core::rpc
