// The fake forum (core/tests/fake_forum/fake_forum.py) as a child process
// of a C++ test, driven through its command lines; and the runtime that the
// client tests share.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/json.h"
#include "core/src/runtime/runtime.h"

extern char** environ;

namespace orvel::core::testing {

inline std::filesystem::path source_dir() {
  if (const char* dir = std::getenv("ORVEL_SOURCE_DIR")) return dir;
  return ORVEL_TEST_SOURCE_DIR;
}

class FakeForumProcess {
 public:
  FakeForumProcess() {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    const std::string script = (source_dir() / "core/tests/fake_forum/fake_forum.py").string();
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()), nullptr};
    // The sanitizer runtime of this test binary must not be forced into
    // the interpreter.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      if (entry.starts_with("LD_PRELOAD=") || entry.starts_with("SSL_CERT_FILE=")) continue;
      env_text.emplace_back(entry);
    }
    std::vector<char*> env;
    for (auto& s : env_text) env.push_back(s.data());
    env.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, env.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_child_ = ::fdopen(to_child[1], "w");
    from_child_ = ::fdopen(from_child[0], "r");
    auto hello = base::parse_json(read_line());
    if (!hello) std::abort();
    https_port = static_cast<int>(hello->find("https_port")->as_u64());
    https_port2 = static_cast<int>(hello->find("https_port2")->as_u64());
    http_port = static_cast<int>(hello->find("http_port")->as_u64());
    h2_port = static_cast<int>(hello->find("h2_port")->as_u64());
    dot_port = static_cast<int>(hello->find("dot_port")->as_u64());
    ca_file = hello->find("ca_file")->as_string();
  }

  FakeForumProcess(const FakeForumProcess&) = delete;
  FakeForumProcess& operator=(const FakeForumProcess&) = delete;

  ~FakeForumProcess() {
    std::fclose(to_child_);  // end of input: the server stops
    std::fclose(from_child_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  // Sends one command line (JSON text) and returns the answer.
  base::JsonValue command(std::string json_line) {
    // One command per line: line breaks between JSON tokens are blanks.
    std::ranges::replace(json_line, '\n', ' ');
    std::fputs(json_line.c_str(), to_child_);
    std::fputc('\n', to_child_);
    std::fflush(to_child_);
    auto reply = base::parse_json(read_line());
    EXPECT_TRUE(reply) << json_line;
    if (!reply) return base::JsonValue();
    EXPECT_TRUE(reply->find("ok") && reply->find("ok")->as_bool()) << json_line;
    return *reply;
  }

  void reset() { command(R"({"cmd":"reset"})"); }
  void script(std::string_view path, std::string_view responses_json) {
    command(fmt_line("script", path, "responses", responses_json));
  }
  void set_default(std::string_view path, std::string_view response_json) {
    command(fmt_line("default", path, "response", response_json));
  }
  base::JsonArray requests(std::string_view path) {
    auto reply = command(R"({"cmd":"requests","path":)" + quoted(path) + "}");
    return reply.find("requests") ? reply.find("requests")->as_array() : base::JsonArray{};
  }
  std::uint64_t wait_requests(std::string_view path, int count) {
    auto reply = command(R"({"cmd":"wait_requests","path":)" + quoted(path) + R"(,"count":)" +
                         std::to_string(count) + R"(,"timeout_ms":20000})");
    return reply.find("count") ? reply.find("count")->as_u64() : 0;
  }
  void release(std::string_view gate, int count) {
    command(R"({"cmd":"release","gate":)" + quoted(gate) + R"(,"count":)" + std::to_string(count) + "}");
  }
  void dns(std::string_view name, std::string_view address) {
    command(R"({"cmd":"dns","name":)" + quoted(name) + R"(,"a":[)" + quoted(address) + "]}");
  }
  void dns_delay(int ms) { command(R"({"cmd":"dns_delay","ms":)" + std::to_string(ms) + "}"); }

  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(https_port) + std::string(path);
  }

  // The same answers on another origin, and over plain http.
  std::string url2(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(https_port2) + std::string(path);
  }
  std::string http_url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(http_port) + std::string(path);
  }

  int https_port = 0;
  int https_port2 = 0;
  int http_port = 0;
  int h2_port = 0;  // HTTP/2 that resets every stream
  int dot_port = 0;
  std::string ca_file;

 private:
  static std::string quoted(std::string_view s) {
    std::string out;
    base::append_json_string(out, s);
    return out;
  }
  static std::string fmt_line(std::string_view cmd, std::string_view path, std::string_view key,
                              std::string_view value) {
    return R"({"cmd":)" + quoted(cmd) + R"(,"path":)" + quoted(path) + ",\"" + std::string(key) +
           "\":" + std::string(value) + "}";
  }
  std::string read_line() {
    std::string line;
    int c;
    while ((c = std::fgetc(from_child_)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    return line;
  }

  pid_t pid_ = 0;
  std::FILE* to_child_ = nullptr;
  std::FILE* from_child_ = nullptr;
};

// Runs a coroutine on the current runtime and waits for its result.
template <typename T>
T run_awaitable_on_runtime(asio::awaitable<T> work) {
  std::promise<T> done;
  auto result = done.get_future();
  asio::co_spawn(current_runtime().executor(), std::move(work), [&done](std::exception_ptr e, T value) {
    if (e) done.set_exception(e);
    else done.set_value(std::move(value));
  });
  return result.get();
}

// The same for a coroutine lambda, which stays alive (with what it
// captures) until the coroutine has finished. The spawning itself is
// generated once per result type, not once per lambda.
template <typename F>
auto run_on_runtime(F make) {
  return run_awaitable_on_runtime(make());
}

}  // namespace orvel::core::testing
