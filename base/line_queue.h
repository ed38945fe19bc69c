// A bounded queue of output lines, written to one descriptor by a thread of
// its own.
//
// Whoever pushes a line never waits on the descriptor: a reader that stops
// reading (a front end that never drains the log pipe) fills the queue, and
// the lines that no longer fit are dropped and counted. Once the writer gets
// through again it writes one line, made by `dropped_line`, that says how
// many were lost.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace orvel::base {

class LineQueue {
 public:
  // `fd` stays owned by the caller and must outlive the queue.
  LineQueue(int fd, std::size_t capacity_bytes,
            std::function<std::string(std::uint64_t dropped)> dropped_line);
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;
  // Stops the writer after what is queued. requires: the descriptor takes
  // what is queued (or fails); a reader that never reads blocks this.
  ~LineQueue();

  // Queues `line` (its line feed included) unless the queue is full.
  void push(std::string line);

  // Waits until everything queued before the call is written, at most
  // `bound`; true when it was.
  bool flush(std::chrono::milliseconds bound);

  // Lines dropped so far.
  std::uint64_t dropped_total() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvel::base
