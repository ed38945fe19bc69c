// orvel-core: the local service the front end starts as a child process.
//
// Start-up runs strictly in order: version flag, logging and the panic hook,
// configuration, the standard-input watcher, the local store, the HTTP
// client, the search index and the rebuild decision, the image-CDN probe,
// the start-up trim, the RPC listener, then `ready` on standard error and
// serving until Ctrl+C, "exit" or the end of standard input. After serving
// the tracked tasks get a short grace period and the process exits 0.
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/ipc_event.h"
#include "base/log.h"
#include "base/memory_trim.h"
#include "base/panic.h"
#include "core/src/api/userhash_cookie.h"
#include "core/src/app/serve.h"
#include "core/src/app/startup_seams.h"
#include "core/src/app/version.h"
#include "core/src/config/load.h"
#include "core/src/ipc/events.h"
#include "core/src/ipc/rpc_listener.h"
#include "core/src/ipc/stdin_watcher.h"
#include "core/src/runtime/run_blocking.h"
#include "core/src/runtime/runtime.h"
#include "core/src/runtime/tracked.h"
#include "core/src/sql/connection.h"

namespace orvel::core {
namespace {

constexpr std::string_view kTarget = "orvel_core";
constexpr std::chrono::milliseconds kShutdownGrace{3000};
// How long the end of the process waits for log lines still queued for a
// front end that may have stopped reading them.
constexpr std::chrono::milliseconds kLogFlushBound{1000};

// Every connection of the front end, the store's and the index's files
// count against the descriptor limit, and many systems start a process at a
// soft limit far below the hard one it may take: take all of it.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  // Refused (a hard limit above what the kernel allows): keep the old one.
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

bool wants_version(int argc, char** argv) {
  // Every process argument counts, the program name included: a service
  // started under the name "-v" answers with its version too.
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "-v" || arg == "--version") return true;
  }
  return false;
}

// A fatal start-up failure: one fatal_error event, then the process ends at
// once with status 1; nothing else runs and nothing is cleaned up.
[[noreturn]] void fatal_start(std::string_view prefix, const base::Error& error) {
  emit_fatal_error(std::string(prefix) + error.chain_text());
  base::flush_logging(kLogFlushBound);
  std::_Exit(1);
}

asio::awaitable<base::Status> async_main() {
  base::log_info(kTarget, "服务启动中...", {{"version", kVersion}});

  // The file work runs off the workers.
  if (auto loaded = co_await run_blocking([] { return load_config(); }); !loaded) {
    fatal_start("配置文件初始化失败: ", loaded.error());
  }
  // The configuration's last step: the jar follows its active identity.
  api::apply_active_cookie();

  auto [notice_sender, notice_receiver] = make_shutdown_notice();
  asio::co_spawn(co_await asio::this_coro::executor, watch_stdin(std::move(notice_sender)),
                 [](std::exception_ptr) {});

  auto store = co_await run_blocking([] { return open_local_store_step(); });
  if (!store) fatal_start("本地数据库初始化失败: ", store.error());

  co_await run_blocking([] { init_http_client_step(); });
  const bool index_reset_at_start = co_await open_search_index_step(*store);
  startup_rebuild_check(*store, index_reset_at_start);
  start_image_cdn_probe();

  if (auto trimmed = co_await run_auto_trim_step(*store); !trimmed) {
    base::log_error(kTarget, "启动时自动清理失败", {{"error", trimmed.error().chain_text()}});
  } else if (*trimmed > 0) {
    base::log_info(kTarget, "启动时自动清理完成，删除过期串归档", {{"deleted", *trimmed}});
  }

  auto listener = bind_rpc_listener(current_runtime().io());
  if (!listener) co_return std::unexpected(std::move(listener.error()));
  const std::string host = listener->host;
  const std::uint16_t port = listener->port;

  // Ctrl+C is ours from here on: the front end may send it as soon as it
  // reads `ready`.
  ShutdownSignal shutdown(current_runtime().io(), std::move(notice_receiver));
  const std::optional<bool> writable = search_index_writable_step();
  emit_ready(host, port, writable.has_value(), writable.value_or(false));
  base::log_debug(kTarget, "服务已启动在 " + host + ":" + std::to_string(port),
                  {{"port", static_cast<std::uint64_t>(port)}, {"host", host}});

  // Named: g++ 12 destroys a temporary in a co_await expression twice.
  handlers::HandlerContext context{*store};
  auto served = co_await serve_rpc(std::move(*listener), std::move(shutdown), std::move(context));
  if (!served) {
    const std::string text = served.error().chain_text();
    base::log_error(kTarget, "gRPC 服务运行出错", {{"error", text}});
    co_await wait_in_flight(kShutdownGrace);
    co_await final_index_commit_step(*store);
    co_return base::make_error("gRPC 服务运行出错: " + text);
  }
  base::log_debug(kTarget, "正在执行优雅清理...");
  co_await wait_in_flight(kShutdownGrace);
  co_await final_index_commit_step(*store);
  base::log_info(kTarget, "清理完毕，安全退出");
  co_return base::Status{};
}

int program_main(int argc, char** argv) {
  if (wants_version(argc, argv)) {
    const std::string line = "orvel-core " + std::string(kVersion) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
  }
  hold_closed_standard_streams();
  raise_descriptor_limit();
  // Before any thread exists: a full rebuild must not leave the process
  // larger than it found it.
  base::keep_large_blocks_apart();
  // Before any thread or connection exists: SQLite accepts it only then.
  (void)sql::disable_sqlite_memory_statistics();
  base::Status result;
  {
    std::optional<Runtime> runtime;
    try {
      runtime.emplace();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
      std::abort();
    }
    base::init_logging();
    base::install_panic_hook();
    // A front end that went away must not kill the service through a write
    // to its pipe; the write fails instead.
    std::signal(SIGPIPE, SIG_IGN);
    result = runtime->block_on(async_main());
    release_http_client_step();
  }  // tasks still suspended are destroyed with the runtime
  base::flush_logging(kLogFlushBound);
  if (!result) {
    base::write_stderr_line("Error: " + result.error().report());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace orvel::core

int main(int argc, char** argv) { return orvel::core::program_main(argc, argv); }
