// Fatal failures: invariant violations, uncaught exceptions and fatal
// signals end the process the same way. The panic hook logs the failure,
// writes exactly one `fatal_error` event line on standard error and aborts;
// nothing unwinds and the service never goes on after it.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace orvel::base {

// Ends the process through the panic hook (or, before install_panic_hook,
// with a plain report on standard error). Never returns.
[[noreturn]] void panic(std::string_view payload,
                        std::source_location location = std::source_location::current());

// Installs the hook for panic(), std::terminate (uncaught exceptions) and the
// fatal signals SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT. Call once, right
// after init_logging.
void install_panic_hook();

// Names the calling thread for reports ("main" is implied for the main
// thread; other unnamed threads report "unnamed").
void set_thread_name(std::string name);
std::string current_thread_name();

// The pieces of the report, exposed for tests.
std::string capture_backtrace();
// True when at least one frame line (a line whose first non-blank character
// is an ASCII digit) does not contain "<unknown>".
bool backtrace_worth_sending(std::string_view backtrace);
std::string panic_reason(std::string_view thread, std::string_view location,
                         std::string_view payload, std::string_view backtrace);

inline constexpr std::string_view kPlatformWord = "C++";

}  // namespace orvel::base

// Checks an invariant in every build type; a failure is a panic.
#define ORVEL_CHECK(cond)                                       \
  do {                                                          \
    if (!(cond)) ::orvel::base::panic("assertion failed: " #cond); \
  } while (0)

// The same with the component's own text for the failure; `message` (a
// string or string view) is evaluated only when the check fails.
#define ORVEL_CHECK_MSG(cond, message)                  \
  do {                                                  \
    if (!(cond)) ::orvel::base::panic(message);         \
  } while (0)
