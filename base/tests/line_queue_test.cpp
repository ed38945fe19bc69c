#include "base/line_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace orvel::base {
namespace {

// A pipe nobody reads until the test says so: a front end that does not
// drain its end of the service's standard output.
class StalledPipe {
 public:
  StalledPipe() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    EXPECT_GT(::fcntl(fds_[1], F_SETPIPE_SZ, 4096), 0);  // fill it with little
  }
  ~StalledPipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int write_fd() const { return fds_[1]; }
  // Reads until `marker` arrives; bounded by what the writer can produce.
  std::string drain_until(std::string_view marker) {
    std::string got;
    char buf[65536];
    while (got.find(marker) == std::string::npos) {
      const ssize_t n = ::read(fds_[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fds_[2] = {-1, -1};
};

std::string dropped_line(std::uint64_t n) { return "dropped " + std::to_string(n) + "\n"; }

TEST(LineQueue, a_reader_that_stops_never_blocks_the_loggers_and_drops_are_counted) {
  StalledPipe pipe;
  std::string read;
  {
    LineQueue queue(pipe.write_fd(), 64 << 10, dropped_line);
    const std::string line(100, 'x');
    // Far more than the pipe and the queue hold together; every push returns.
    constexpr int kLines = 20000;
    for (int i = 0; i < kLines; ++i) queue.push(line + "\n");
    EXPECT_GT(queue.dropped_total(), 0u);
    EXPECT_LT(queue.dropped_total(), static_cast<std::uint64_t>(kLines));
    // Nothing drains the pipe, so a flush gives up after its bound.
    EXPECT_FALSE(queue.flush(std::chrono::milliseconds(50)));

    // The reader comes back: the queue empties, and a new line gets through.
    std::thread reader([&] { read = pipe.drain_until("after\n"); });
    for (int i = 0; i < 3000 && !queue.flush(std::chrono::milliseconds(10)); ++i) {
    }
    queue.push("after\n");
    EXPECT_TRUE(queue.flush(std::chrono::seconds(30)));
    reader.join();
  }
  // Kept lines arrive whole; the drops are reported, and nothing else is lost.
  std::uint64_t kept = 0, reported = 0;
  std::size_t start = 0;
  while (start < read.size()) {
    const std::size_t end = read.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string_view l(read.data() + start, end - start);
    if (l == std::string(100, 'x')) {
      ++kept;
    } else if (l.starts_with("dropped ")) {
      reported += std::stoull(std::string(l.substr(8)));
    } else {
      EXPECT_EQ(l, "after");
      EXPECT_EQ(end + 1, read.size());
    }
    start = end + 1;
  }
  EXPECT_GT(reported, 0u);
  EXPECT_EQ(kept + reported, 20000u);
}

TEST(LineQueue, flush_waits_for_lines_already_queued) {
  StalledPipe pipe;
  LineQueue queue(pipe.write_fd(), 1 << 20, dropped_line);
  queue.push("one\n");
  queue.push("two\n");
  EXPECT_TRUE(queue.flush(std::chrono::seconds(30)));
  EXPECT_EQ(pipe.drain_until("two\n"), "one\ntwo\n");
  EXPECT_EQ(queue.dropped_total(), 0u);
}

}  // namespace
}  // namespace orvel::base
