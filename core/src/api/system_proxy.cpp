/*
 * Reads the desktop's proxy mode, HTTP host and port by running the settings tool three times.
 * run_get spawns the tool with stdin and stderr on /dev/null, collects its stdout through a pipe
 * under a five-second deadline and a 64 KiB cap, then reaps it and checks the exit status. The two
 * parsers turn the printed text into values, and read_system_proxy stops at the first step that
 * fails.
 */
#include "core/src/api/system_proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstring>

#include "base/text.h"

extern char** environ;

namespace orvel::core::api {
namespace {

constexpr auto kToolTimeout = std::chrono::seconds(5);
constexpr std::size_t kMaxOutput = 64 * 1024;

// Strips trailing newlines, carriage returns and spaces, and leading spaces, so the tool's printed
// line loses its final newline.
std::string_view trim_line(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// Runs the settings tool with `get <schema> <key>` and returns what it printed.
base::Result<std::string> run_get(const char* schema, const char* key) {
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the tool; only the dup2'd copy on its stdout survives
  // the exec.
  if (::pipe2(out, O_CLOEXEC) != 0) return base::make_error(fmt::format("pipe: {}", std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(kGsettingsPath), const_cast<char*>("get"), const_cast<char*>(schema),
                  const_cast<char*>(key), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, kGsettingsPath, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return base::make_error(fmt::format("无法运行 {}: {}", kGsettingsPath, std::strerror(rc)));
  }

  // The parent closed its write end right after the spawn, so read returns 0 once the tool exits
  // and its copy of the write end closes.
  std::string text;
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + kToolTimeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The deadline covers the whole read, not each poll. Less than a millisecond left rounds down
    // to zero and counts as a timeout.
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A poll result of 0 means the deadline passed. A poll error other than EINTR ends the reading
    // without marking a timeout, and the exit status then decides the result.
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output past 64 KiB stops the loop before the chunk is appended, so text keeps only the
    // chunks that fit.
    if (text.size() + static_cast<std::size_t>(n) > kMaxOutput) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // A timed-out tool is killed first so the waitpid below cannot block on it; the child is reaped
  // in every case.
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return base::make_error(fmt::format("{} 运行超时", kGsettingsPath));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::make_error(fmt::format("{} get {} {} 失败（退出状态 {}）", kGsettingsPath, schema, key,
                                        WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
  return text;
}

}  // namespace

base::Result<std::string> parse_settings_string(std::string_view printed) {
  std::string_view s = trim_line(printed);
  // Accepts only text of at least two characters wrapped in matching quotes of either kind.
  // 'manual' passes; a lone quote or 'manual" does not.
  if (s.size() < 2 || (s.front() != '\'' && s.front() != '"') || s.back() != s.front()) {
    return base::make_error(fmt::format("not a settings string: {}", s));
  }
  const char quote = s.front();
  s = s.substr(1, s.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only the enclosing quote kind must be escaped; the other kind is copied as is.
    if (s[i] == quote) return base::make_error("unescaped quote inside a settings string");
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    if (++i >= s.size()) return base::make_error("settings string ends in a backslash");
    switch (s[i]) {
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'v': out.push_back('\v'); break;
      case 'a': out.push_back('\a'); break;
      case 'u':
      case 'U': {
        const std::size_t digits = s[i] == 'u' ? 4 : 8;
        if (i + digits >= s.size()) return base::make_error("short unicode escape");
        char32_t c = 0;
        for (std::size_t k = 1; k <= digits; ++k) {
          const int v = base::hex_digit_value(s[i + k]);
          if (v < 0) return base::make_error("bad unicode escape");
          c = c * 16 + static_cast<char32_t>(v);
        }
        // Rejects values beyond the Unicode range and UTF-16 surrogate halves, which have no UTF-8
        // encoding of their own.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return base::make_error("bad unicode escape");
        base::append_utf8(out, c);
        i += digits;
        break;
      }
      default: out.push_back(s[i]); break;
    }
  }
  return out;
}

base::Result<std::int64_t> parse_settings_integer(std::string_view printed) {
  std::string_view s = trim_line(printed);
  // Typed forms print with a type word first ("int32 8080", "uint16 1").
  if (const auto blank = s.rfind(' '); blank != std::string_view::npos) s = s.substr(blank + 1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole remainder must parse, so "8080x" or an empty value is an error; a leading minus is
  // accepted.
  if (ec != std::errc() || end != s.data() + s.size()) {
    return base::make_error(fmt::format("not a settings integer: {}", s));
  }
  return v;
}

base::Result<SystemProxy> read_system_proxy() {
  auto mode = run_get("org.gnome.system.proxy", "mode");
  if (!mode) return std::unexpected(mode.error());
  auto mode_text = parse_settings_string(*mode);
  if (!mode_text) return std::unexpected(mode_text.error());
  SystemProxy proxy;
  // Any mode other than exactly "manual" leaves manual false; the host and port are read either
  // way.
  proxy.manual = *mode_text == "manual";
  auto host = run_get("org.gnome.system.proxy.http", "host");
  if (!host) return std::unexpected(host.error());
  auto host_text = parse_settings_string(*host);
  if (!host_text) return std::unexpected(host_text.error());
  proxy.host = std::move(*host_text);
  auto port = run_get("org.gnome.system.proxy.http", "port");
  if (!port) return std::unexpected(port.error());
  auto port_value = parse_settings_integer(*port);
  if (!port_value) return std::unexpected(port_value.error());
  proxy.port = *port_value;
  return proxy;
}

}  // namespace orvel::core::api
