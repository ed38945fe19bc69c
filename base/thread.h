// Starting the service's own threads.
//
// A fatal signal is reported on the thread that caused it (see panic.h). A
// stack overflow leaves that thread no stack to report on, so every thread
// the service starts runs with an alternate signal stack of its own: the
// report then still ends the process with exactly one `fatal_error` line,
// whichever thread overflowed.
#pragma once

#include <string>
#include <thread>
#include <utility>

#include "base/panic.h"

namespace orvel::base {

// Gives the calling thread its own alternate signal stack, released when the
// thread ends. A second call on the same thread does nothing. When the
// system refuses the memory the thread goes on without one.
void install_thread_signal_stack();

// Starts a thread that installs its signal stack, takes `name` for reports,
// then runs `body`. Throws std::system_error like std::thread when the
// system refuses the thread.
template <typename F>
std::thread start_thread(std::string name, F&& body) {
  return std::thread([name = std::move(name), body = std::forward<F>(body)]() mutable {
    install_thread_signal_stack();
    set_thread_name(std::move(name));
    std::move(body)();
  });
}

}  // namespace orvel::base
