/*
 * Builds the header blocks that open and close a gRPC answer, and queues answer frames that are
 * handed out in chunks of whatever size the session asks for.
 */
#include "core/src/grpc/answer.h"

#include <algorithm>
#include <cstring>

namespace orvel::core::rpc {

HeaderList answer_headers() { return {{":status", "200"}, {"content-type", "application/grpc"}}; }

HeaderList status_headers(const RpcStatus& status, bool trailers_only) {
  HeaderList headers;
  if (trailers_only) headers = answer_headers();
  for (const auto& [n, v] : status.metadata) headers.emplace_back(n, v);
  headers.emplace_back("grpc-status", std::to_string(status.code));
  if (!status.message.empty()) {
    // The message is bounded before percent-encoding, so the bound applies to the raw text.
    headers.emplace_back("grpc-message", percent_encode_grpc_message(bound_grpc_message(status.message)));
  }
  return headers;
}

HeaderList unimplemented_headers() {
  return {{":status", "200"}, {"grpc-status", "12"}, {"content-type", "application/grpc"}};
}

std::size_t AnswerQueue::take(std::span<std::uint8_t> out) {
  std::size_t copied = 0;
  while (copied < out.size() && !frames_.empty()) {
    const std::string& front = frames_.front();
    // A copy may stop inside a frame; offset_ keeps the place, so a 10-byte frame taken into a
    // 4-byte buffer leaves offset_ at 4 and the frame queued.
    const std::size_t n = std::min(out.size() - copied, front.size() - offset_);
    std::memcpy(out.data() + copied, front.data() + offset_, n);
    copied += n;
    offset_ += n;
    if (offset_ == front.size()) {
      frames_.pop_front();
      offset_ = 0;
    }
  }
  return copied;
}

void AnswerQueue::complete(RpcStatus status) {
  if (completed_) return;
  completed_ = true;
  final_status_ = std::move(status);
}

}  // namespace orvel::core::rpc
