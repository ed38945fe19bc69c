#include "base/thread.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>

namespace orvel::base {
namespace {

// Room for the panic report itself: formatting, a backtrace and the log
// line. Only the pages the report touches ever become resident.
constexpr std::size_t kSignalStackBytes = 256 << 10;

class ThreadSignalStack {
 public:
  ThreadSignalStack() {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // One guard page below the stack: an overflow of the report itself
    // faults instead of writing into whatever lies beneath.
    void* p = ::mmap(nullptr, kSignalStackBytes + page, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) return;
    ::mprotect(p, page, PROT_NONE);
    stack_t ss{};
    ss.ss_sp = static_cast<char*>(p) + page;
    ss.ss_size = kSignalStackBytes;
    if (::sigaltstack(&ss, &previous_) != 0) {
      ::munmap(p, kSignalStackBytes + page);
      return;
    }
    mapping_ = p;
    mapping_bytes_ = kSignalStackBytes + page;
  }
  ~ThreadSignalStack() {
    if (mapping_ == nullptr) return;
    // The stack must be out of use before its memory goes; whatever the
    // thread had before (a sanitizer's own stack) is given back.
    ::sigaltstack(&previous_, nullptr);
    ::munmap(mapping_, mapping_bytes_);
  }
  ThreadSignalStack(const ThreadSignalStack&) = delete;
  ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

 private:
  stack_t previous_{.ss_sp = nullptr, .ss_flags = SS_DISABLE, .ss_size = 0};
  void* mapping_ = nullptr;
  std::size_t mapping_bytes_ = 0;
};

}  // namespace

void install_thread_signal_stack() {
  thread_local ThreadSignalStack stack;
  (void)stack;
}

}  // namespace orvel::base
