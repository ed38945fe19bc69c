/*
 * Reports fatal failures (explicit panics, uncaught exceptions through the terminate handler, and
 * fatal signals) and then aborts the process. Once install_panic_hook has run, every path goes
 * through run_hook. It logs an error event with thread, location, payload and backtrace, writes a
 * fatal_error event line through write_stderr_line, flushes the log for at most one second, and
 * aborts with SIGABRT at its default action. Before the hook, panic writes a plain text report
 * instead. The first thread to panic reports; any later one pauses until the abort ends the
 * process.
 */
#include "base/panic.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

#include "base/ipc_event.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"

namespace orvel::base {

namespace {

// Set by set_thread_name for this thread only; empty means unset, and current_thread_name then
// falls back to "main" or "unnamed".
thread_local std::string t_thread_name;
std::atomic<bool> g_hook_installed{false};
std::atomic<bool> g_panicking{false};
// Per-thread re-entry guard: a panic raised while this thread is building its own report (inside
// log_error, say) dies at once instead of looping.
thread_local bool t_in_panic = false;

// On Linux the main thread's thread id equals the process id.
bool is_main_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

[[noreturn]] void die() {
  // The abort must not come back through our own SIGABRT handler. Before
  // the hook, a handler that is there belongs to whoever hosts us (a fuzzer
  // that keeps the input which led here) and stays.
  if (g_hook_installed.load()) ::signal(SIGABRT, SIG_DFL);
  // Unblocked so that the abort's SIGABRT reaches the process even from a thread that masked it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGABRT);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  std::abort();
}

std::string demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                             std::free);
  // A failed demangle (status not 0) keeps the raw text, so C symbols and names that are not
  // mangled pass through unchanged.
  if (status == 0 && out) return out.get();
  return mangled;
}

// One frame of backtrace_symbols: "path(symbol+0x1f) [0xaddr]".
std::string describe_frame(const char* raw) {
  std::string_view s(raw);
  const auto open = s.find('(');
  const auto plus = s.find('+', open == std::string_view::npos ? 0 : open);
  std::string path(open == std::string_view::npos ? s : s.substr(0, open));
  std::string name;
  // "bin(_Z3foov+0x1f) [0x4]" gives name "foo()" and path "bin"; "bin(+0x1f)" has an empty symbol
  // and gives "<unknown>", and a frame with no '(' is all path.
  if (open != std::string_view::npos && plus != std::string_view::npos && plus > open + 1) {
    name = demangle(std::string(s.substr(open + 1, plus - open - 1)).c_str());
  } else {
    name = "<unknown>";
  }
  std::string out = name;
  if (!path.empty()) {
    out += "\n             at ";
    out += path;
  }
  return out;
}

[[noreturn]] void run_hook(std::string_view payload, std::string location) {
  if (t_in_panic) die();  // a failure inside the report itself
  t_in_panic = true;
  // exchange makes exactly one thread win; every other reporter waits here for that thread's
  // abort.
  if (g_panicking.exchange(true)) {
    // Another thread is already reporting and will abort the process.
    for (;;) ::pause();
  }
  const std::string thread = current_thread_name();
  const std::string bt = capture_backtrace();
  log_error("orvel_core", std::string("💥 ") + std::string(kPlatformWord) + " 进程发生 Panic 崩溃！",
            {{"thread", thread}, {"location", location}, {"payload", payload}, {"backtrace", bt}});
  const std::string reason = panic_reason(thread, location, payload, bt);
  // When the event line cannot be built, nothing goes to standard error and only the log line
  // remains.
  auto line = event_line("fatal_error", JsonValue(JsonObject{{"reason", JsonValue(reason)}}));
  if (line) write_stderr_line(*line, /*wait_for_lock=*/false);
  // The log line above waits in the log queue; give it a moment, never more.
  flush_logging(std::chrono::milliseconds(1000));
  die();
}

std::string location_text(const std::source_location& loc) {
  return std::string(loc.file_name()) + ":" + std::to_string(loc.line()) + ":" +
         std::to_string(loc.column());
}

void on_terminate() {
  std::string payload = "unknown panic payload";
  if (auto ex = std::current_exception()) {
    // Non-std exceptions keep the default payload text.
    try {
      std::rethrow_exception(ex);
    } catch (const std::exception& e) {
      payload = e.what();
    } catch (...) {
    }
  }
  run_hook(payload, "<unknown>");
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
  }
  return "signal";
}

void on_signal(int sig, siginfo_t*, void*) {
  std::string payload = std::string("fatal signal ") + signal_name(sig) + " (" + ::strsignal(sig) + ")";
  run_hook(payload, "<unknown>");
}

}  // namespace

void set_thread_name(std::string name) {
  // The kernel keeps at most 15 bytes; the report keeps the whole name.
  std::string kernel_name = name.substr(0, prefix_bytes(name, 15));
  while (kernel_name.size() > 15) kernel_name.pop_back();
  ::pthread_setname_np(::pthread_self(), kernel_name.c_str());
  t_thread_name = std::move(name);
}

std::string current_thread_name() {
  if (!t_thread_name.empty()) return t_thread_name;
  return is_main_thread() ? "main" : "unnamed";
}

std::string capture_backtrace() {
  void* frames[128];
  const int n = ::backtrace(frames, 128);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += '\n';
    std::string idx = std::to_string(i);
    // Indices are right-aligned to four columns: "   7: ", "  12: ".
    out.append(idx.size() < 4 ? 4 - idx.size() : 0, ' ');
    out += idx;
    out += ": ";
    out += symbols ? describe_frame(symbols[i]) : "<unknown>";
  }
  std::free(symbols);
  return out;
}

bool backtrace_worth_sending(std::string_view bt) {
  std::size_t start = 0;
  while (start < bt.size()) {
    std::size_t end = bt.find('\n', start);
    if (end == std::string_view::npos) end = bt.size();
    std::string_view line = trim(bt.substr(start, end - start));
    start = end + 1;
    // trim removes the index padding, so a frame line starts with a digit while its "at path" line
    // does not; one resolved frame is enough.
    if (!line.empty() && line[0] >= '0' && line[0] <= '9' &&
        line.find("<unknown>") == std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Example: "<word> Panic in thread 'main' at a.cpp:3:5: boom", followed by the backtrace only when
// it names some frame.
std::string panic_reason(std::string_view thread, std::string_view location, std::string_view payload,
                         std::string_view backtrace) {
  std::string r(kPlatformWord);
  r += " Panic in thread '";
  r += thread;
  r += "' at ";
  r += location;
  r += ": ";
  r += payload;
  if (backtrace_worth_sending(backtrace)) {
    r += "\nBacktrace:\n";
    r += backtrace;
  }
  return r;
}

void panic(std::string_view payload, std::source_location location) {
  if (!g_hook_installed.load()) {
    // Before the hook: the plain report, no event.
    std::string text = "thread '" + current_thread_name() + "' panicked at " +
                       location_text(location) + ":\n" + std::string(payload);
    write_stderr_line(text, false);
    die();
  }
  run_hook(payload, location_text(location));
}

void install_panic_hook() {
  // Set before the handlers, so that die resets SIGABRT to its default before aborting and never
  // re-enters on_signal.
  g_hook_installed.store(true);
  std::set_terminate(on_terminate);

  // An alternate stack lets the report run after a stack overflow of the
  // main thread.
  static std::unique_ptr<char[]> alt(new char[1 << 16]);
  stack_t ss{};
  ss.ss_sp = alt.get();
  ss.ss_size = 1 << 16;
  ::sigaltstack(&ss, nullptr);

  struct sigaction sa {};
  sa.sa_sigaction = on_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace orvel::base
