/*
 * Runs panic-hook scenarios in forked children, so that each crash ends only the child, and then
 * checks how the child ended and what it wrote. run_in_child sends the child's standard error and
 * standard output into pipes, installs logging and the panic hook, and runs the body. The parent
 * reads both pipes to the end before it waits for the exit status. single_fatal_reason requires
 * standard error to be exactly one JSON line and returns its reason for prefix checks. The last
 * test calls panic_reason and backtrace_worth_sending directly, with no child.
 */
#include "base/panic.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/thread.h"

namespace orvel::base {
namespace {

// Volatile, so every call reads it and the recursion cannot be proven endless and dropped; the
// shown code never clears it.
volatile bool g_recurse = true;

// Recurses until the thread's stack is gone.
[[gnu::noinline]] int exhaust_stack(int depth) {
  // A volatile 512-byte frame uses real stack on each call. Adding frame[0] after the call keeps
  // it from being a tail call, so frames pile up until the stack overflows.
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (g_recurse) return exhaust_stack(depth + 1) + frame[0];
  return frame[0];
}

struct ChildResult {
  int term_signal = 0;  // 0 when the child exited normally
  std::string err;      // everything the child wrote on standard error
  std::string out;      // everything it wrote on standard output
};

// Reads until read returns 0, which happens once every write end is closed, or -1; an error ends
// the loop quietly with what was read so far.
std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

// Runs body in a forked child with the real logger and panic hook installed.
ChildResult run_in_child(const std::function<void()>& body) {
  int err_pipe[2], out_pipe[2];
  EXPECT_EQ(::pipe(err_pipe), 0);
  EXPECT_EQ(::pipe(out_pipe), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::close(err_pipe[0]);
    ::close(out_pipe[0]);
    // The reset comes before init_logging so that this install counts as the child's first;
    // SecondLoggerInstallPanics shows that a second install aborts.
    reset_logging_for_testing();
    init_logging();
    install_panic_hook();
    // If the body returns, _exit(0) ends the child without running the exit handlers it inherited
    // from the parent, so term_signal stays 0.
    body();
    ::_exit(0);
  }
  ::close(err_pipe[1]);
  ::close(out_pipe[1]);
  ChildResult r;
  // Read both pipes fully; the child writes little, so sequential reads do.
  r.err = drain(err_pipe[0]);
  r.out = drain(out_pipe[0]);
  ::close(err_pipe[0]);
  ::close(out_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // WTERMSIG is read only when the child died by a signal; a normal exit leaves term_signal at 0.
  if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
  return r;
}

// The reason of the single fatal_error line on standard error; fails the
// test when standard error holds anything else.
std::string single_fatal_reason(const std::string& err) {
  // An empty reason is returned here, so the caller's prefix check fails as well.
  if (err.empty()) {
    ADD_FAILURE() << "nothing on stderr";
    return {};
  }
  EXPECT_EQ(err.back(), '\n');
  // The first newline being the last byte means there is exactly one line.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "more than one line on stderr:\n" << err;
  auto v = parse_json(std::string_view(err).substr(0, err.size() - 1));
  EXPECT_TRUE(v.has_value()) << err;
  if (!v) return {};
  // Exactly two members, with "event" first, so the parsed object must keep the written order.
  EXPECT_EQ(v->as_object().size(), 2u);
  EXPECT_EQ(v->as_object()[0].first, "event");
  EXPECT_EQ(v->find("event")->as_string(), "fatal_error");
  return v->find("reason")->as_string();
}

// Each case runs in its own child. The SIGSEGV cases must also end in SIGABRT, so the hook
// finishes every report by aborting. Each case must leave exactly one fatal_error line on standard
// error.
TEST(PanicHook, FatalFailuresOnAnyThreadWriteOneEventAndAbort) {
  struct Case {
    const char* name;
    std::function<void()> body;
    // Only the start of the reason is matched, since a CHECK or panic location names a file and
    // line that the table cannot fix.
    std::string reason_prefix;
  };
  const Case cases[] = {
      {"check on a named worker",
       [] {
         std::thread t([] {
           set_thread_name("index-worker");
           ORVEL_CHECK(1 + 1 == 3);
         });
         t.join();
       },
       "C++ Panic in thread 'index-worker' at "},
      {"uncaught exception on an unnamed thread",
       [] {
         std::thread t([] { throw std::runtime_error("boom 中文"); });
         t.join();
       },
       "C++ Panic in thread 'unnamed' at <unknown>: boom 中文"},
      {"non-text payload",
       [] {
         std::thread t([] {
           set_thread_name("main-loop");
           throw 42;
         });
         t.join();
       },
       "C++ Panic in thread 'main-loop' at <unknown>: unknown panic payload"},
      {"stack overflow on a thread the service started",
       [] { start_thread("orvel-blocking", [] { exhaust_stack(0); }).join(); },
       "C++ Panic in thread 'orvel-blocking' at <unknown>: fatal signal SIGSEGV"},
      {"fatal signal", [] { std::raise(SIGSEGV); },
       "C++ Panic in thread 'main' at <unknown>: fatal signal SIGSEGV"},
      {"two threads at once",
       [] {
         // Two threads panic at once, yet single_fatal_reason still demands one line; neither
         // thread is named, so the reason says 'unnamed'.
         std::thread a([] { panic("first"); });
         std::thread b([] { panic("second"); });
         a.join();
         b.join();
       },
       "C++ Panic in thread 'unnamed' at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult r = run_in_child(c.body);
    EXPECT_EQ(r.term_signal, SIGABRT);
    const std::string reason = single_fatal_reason(r.err);
    // rfind(prefix, 0) returns 0 only when the reason begins with the prefix.
    EXPECT_EQ(reason.rfind(c.reason_prefix, 0), 0u) << reason;
    // The log line went to standard output, never to standard error.
    EXPECT_NE(r.out.find("\"level\":\"ERROR\""), std::string::npos);
    EXPECT_NE(r.out.find("💥 C++ 进程发生 Panic 崩溃！"), std::string::npos);
  }
}

// The location must name the file followed by a colon, and the panic message must follow ": ".
TEST(PanicHook, LocationNamesTheSourcePosition) {
  ChildResult r = run_in_child([] { panic("where"); });
  const std::string reason = single_fatal_reason(r.err);
  EXPECT_NE(reason.find("panic_test.cpp:"), std::string::npos) << reason;
  EXPECT_NE(reason.find(": where"), std::string::npos);
}

TEST(PanicHook, SecondLoggerInstallPanics) {
  // run_in_child has already called init_logging, so this call is the second install.
  ChildResult r = run_in_child([] { init_logging(); });
  EXPECT_EQ(r.term_signal, SIGABRT);
  EXPECT_NE(single_fatal_reason(r.err).find("Unable to install global subscriber"), std::string::npos);
}

// A backtrace is attached only when some frame line names a symbol rather than <unknown>; an empty
// or frameless text is dropped. When attached, it follows "\nBacktrace:\n".
TEST(PanicReason, BacktraceSentOnlyWhenSomeFrameHasSymbols) {
  struct Case {
    std::string backtrace;
    bool sent;
  };
  const Case cases[] = {
      {"   0: <unknown>\n   1: <unknown>", false},
      {"", false},
      {"no frame lines here", false},
      {"   0: <unknown>\n   1: orvel::core::run()\n             at /bin/x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backtrace_worth_sending(c.backtrace), c.sent) << c.backtrace;
    const std::string reason = panic_reason("main", "a.cpp:1:2", "p", c.backtrace);
    if (c.sent) {
      EXPECT_EQ(reason, "C++ Panic in thread 'main' at a.cpp:1:2: p\nBacktrace:\n" + c.backtrace);
    } else {
      EXPECT_EQ(reason, "C++ Panic in thread 'main' at a.cpp:1:2: p");
    }
  }
}

}  // namespace
}  // namespace orvel::base
