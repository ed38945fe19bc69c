#include "core/src/app/serve.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <memory>

#include "base/log.h"
#include "core/src/grpc/server.h"
#include "core/src/handlers/core_service.h"
#include "core/src/handlers/handlers.h"
#include "core/src/runtime/event.h"
#include "core/src/runtime/runtime.h"

namespace orvel::core {

asio::awaitable<base::Status> serve_rpc(RpcListener listener, ShutdownSignal shutdown,
                                        handlers::HandlerContext context) {
  auto executor = co_await asio::this_coro::executor;
  auto dispatcher = std::make_shared<const rpc::CoreServiceDispatcher>(
      std::make_shared<const rpc::CoreServiceHandler>(handlers::make_core_service_handler(std::move(context))));
  auto server = std::make_shared<rpc::GrpcServer>(executor, std::move(dispatcher));
  auto served = std::make_shared<OneShotEvent>();

  // The stop request starts the drain; the drain limit ends it.
  asio::co_spawn(
      executor,
      [](ShutdownSignal signal, std::shared_ptr<rpc::GrpcServer> srv,
         std::shared_ptr<OneShotEvent> done) -> asio::awaitable<void> {
        co_await signal.wait();
        // A search still running answers its caller with an error at once
        // rather than hold the drain (and the exit) for as long as it takes.
        current_runtime().stop_stoppable_work();
        srv->shutdown();
        const auto deadline = OneShotEvent::Clock::now() + kRpcDrainLimit;
        const bool drained = co_await done->wait(deadline);
        if (!drained) {
          base::log_warn("orvel_core", "优雅关闭超时，强制断开剩余连接",
                         {{"limit_secs", static_cast<std::uint64_t>(kRpcDrainLimit.count())}});
          srv->abort();
        }
      }(std::move(shutdown), server, served),
      asio::detached);

  base::Status result = co_await server->serve(std::move(listener.acceptor));
  served->set();
  co_return result;
}

}  // namespace orvel::core
