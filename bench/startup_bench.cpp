// Time from process start to the `ready` line on standard error, as the
// front end sees it: the real orvel-core binary, spawned with its own
// XDG_CONFIG_HOME, standard input a pipe, the log to /dev/null. Each
// iteration is one start; the process is then told to exit (untimed).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Started {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stderr_fd = -1;
};

std::vector<std::string> child_environment(const fs::path& xdg) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper.rfind("ORVEL_", 0) == 0 || name == "CORE_LOG" || name == "XDG_CONFIG_HOME") continue;
    env.push_back(entry);
  }
  env.push_back("XDG_CONFIG_HOME=" + xdg.string());
  return env;
}

Started spawn_core(const fs::path& xdg) {
  int in[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto env_strings = child_environment(xdg);
  std::vector<char*> envp;
  for (const auto& s : env_strings) envp.push_back(const_cast<char*>(s.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(ORVEL_CORE_BINARY), nullptr};
  Started s;
  if (posix_spawn(&s.pid, ORVEL_CORE_BINARY, &actions, nullptr, argv, envp.data()) != 0) {
    std::abort();
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(err[1]);
  s.stdin_fd = in[1];
  s.stderr_fd = err[0];
  return s;
}

// Reads standard error up to the first line feed; true when it is `ready`.
bool await_ready(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1) {
    if (c == '\n') return line.rfind("{\"event\":\"ready\"", 0) == 0;
    line += c;
  }
  return false;
}

void stop(const Started& s) {
  const char exit_line[] = "{\"cmd\":\"exit\"}\n";
  [[maybe_unused]] auto n = ::write(s.stdin_fd, exit_line, sizeof exit_line - 1);
  ::close(s.stdin_fd);
  int status = 0;
  ::waitpid(s.pid, &status, 0);
  ::close(s.stderr_fd);
}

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
