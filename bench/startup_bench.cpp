// Time from process start to the `ready` line on standard error, as the
// front end sees it: the real orvel-core binary, spawned with its own
// XDG_CONFIG_HOME, standard input a pipe, the log to /dev/null. Each
// iteration is one start; the process is then told to exit (untimed).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench/core_process.h"

namespace {

namespace fs = std::filesystem;
using orvel::bench::await_ready;
using orvel::bench::Started;
using orvel::bench::stop;

Started spawn_core(const fs::path& xdg) { return orvel::bench::spawn_core(xdg, ORVEL_CORE_BINARY); }

fs::path scratch(const char* name) {
  auto dir = fs::temp_directory_path() / (std::string("orvel_bench_") + name + "_" +
                                          std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// state.range(0): 0 = an empty application directory (first start, which
// writes config.toml twice), 1 = the settled one of an earlier start.
void BM_StartToReady(benchmark::State& state) {
  const bool settled = state.range(0) == 1;
  const fs::path root = scratch(settled ? "settled" : "empty");
  if (settled) stop(spawn_core(root));  // leaves a settled config.toml behind
  for (auto _ : state) {
    if (!settled) fs::remove_all(root / "orvel");
    const auto start = std::chrono::steady_clock::now();
    const Started s = spawn_core(root);
    const bool ready = await_ready(s.stderr_fd);
    const auto end = std::chrono::steady_clock::now();
    stop(s);
    if (!ready) {
      state.SkipWithError("no ready line");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  fs::remove_all(root);
}
BENCHMARK(BM_StartToReady)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(25)
    ->ReportAggregatesOnly(true);

}  // namespace
