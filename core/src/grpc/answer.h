// The answer side of a call: the header blocks that carry a status, and the
// queue of answer frames that the HTTP/2 session drains.
//
//   answer       := headers frame* trailers | trailers-only
//   headers      := ":status" 200, "content-type" application/grpc
//   trailers     := status metadata, "grpc-status" code, ["grpc-message" text]
//   trailers-only:= headers followed by trailers, in one block that ends the
//                   stream (a status before any answer)
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/src/grpc/status.h"

namespace orvel::core::rpc {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The answer headers that precede the frames.
HeaderList answer_headers();
// The status as trailers, or as a trailers-only block (`trailers_only`):
// the answer headers first, then the status's metadata, "grpc-status" and,
// when the message is not empty, its "grpc-message" form.
HeaderList status_headers(const RpcStatus& status, bool trailers_only);
// The trailers-only block of a path that names no method.
HeaderList unimplemented_headers();

// The frames of one answer, in order, and the status that ends it. Not
// thread-safe: one strand fills and drains it.
class AnswerQueue {
 public:
  void push(std::string frame) { frames_.push_back(std::move(frame)); }
  // Copies queued bytes into `out`, as many as fit; the count.
  std::size_t take(std::span<std::uint8_t> out);
  bool empty() const { return frames_.empty(); }

  // No frame follows; `status` ends the answer. Only the first call counts.
  void complete(RpcStatus status);
  bool completed() const { return completed_; }
  const RpcStatus& final_status() const { return final_status_; }

 private:
  std::deque<std::string> frames_;
  std::size_t offset_ = 0;  // into frames_.front()
  bool completed_ = false;
  RpcStatus final_status_;
};

}  // namespace orvel::core::rpc
