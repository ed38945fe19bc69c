// The real orvel-core binary as the front end starts it, for benchmarks that
// time its start: its own XDG_CONFIG_HOME, the inherited environment
// without ORVEL_* settings or a log filter, standard input a pipe, standard
// error read for the `ready` line, the log to /dev/null.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace orvel::bench {

struct Started {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stderr_fd = -1;
};

// The inherited environment without ORVEL_* settings, the log filter and
// the names `extra` sets, then XDG_CONFIG_HOME and `extra` ("NAME=value").
inline std::vector<std::string> child_environment(const std::filesystem::path& xdg,
                                                  const std::vector<std::string>& extra = {}) {
  const auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = name_of(entry);
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper.rfind("ORVEL_", 0) == 0 || name == "CORE_LOG" || name == "XDG_CONFIG_HOME") continue;
    bool overridden = false;
    for (const auto& set : extra) overridden = overridden || name_of(set) == name;
    if (!overridden) env.push_back(entry);
  }
  env.push_back("XDG_CONFIG_HOME=" + xdg.string());
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// requires: `binary` is the path of an orvel-core build.
inline Started spawn_core(const std::filesystem::path& xdg, const char* binary,
                          const std::vector<std::string>& extra_env = {}) {
  int in[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto env_strings = child_environment(xdg, extra_env);
  std::vector<char*> envp;
  for (const auto& s : env_strings) envp.push_back(const_cast<char*>(s.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(binary), nullptr};
  Started s;
  if (posix_spawn(&s.pid, binary, &actions, nullptr, argv, envp.data()) != 0) {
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
inline bool await_ready(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1) {
    if (c == '\n') return line.rfind("{\"event\":\"ready\"", 0) == 0;
    line += c;
  }
  return false;
}

// Tells the process to exit and waits for it.
inline void stop(const Started& s) {
  const char exit_line[] = "{\"cmd\":\"exit\"}\n";
  [[maybe_unused]] auto n = ::write(s.stdin_fd, exit_line, sizeof exit_line - 1);
  ::close(s.stdin_fd);
  int status = 0;
  ::waitpid(s.pid, &status, 0);
  if (s.stderr_fd >= 0) ::close(s.stderr_fd);
}

}  // namespace orvel::bench
