/*
 * Parses gRPC length-prefixed frames out of byte chunks as they arrive. Each message's full length
 * is charged to the frame budget once its prefix is known, and released when the message is handed
 * out. read() returns at each complete message, so a caller loops over it while input remains.
 * finish() judges the body at its end, and drop() gives back whatever a stopped call still holds.
 */
#include "core/src/grpc/request_reader.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace orvel::core::rpc {

std::expected<std::optional<std::string>, RpcStatus> RequestReader::read(
    std::span<const std::uint8_t>& input) {
  while (!input.empty() && !failed_ && !waiting_) {
    if (!in_message_) {
      // A prefix may arrive split across chunks; the partial bytes wait in prefix_ until all five
      // are in.
      const std::size_t n = std::min(input.size(), prefix_.size() - prefix_len_);
      std::memcpy(prefix_.data() + prefix_len_, input.data(), n);
      prefix_len_ += n;
      input = input.subspan(n);
      if (prefix_len_ < prefix_.size()) break;
      const std::uint8_t flag = prefix_[0];
      // The length is big-endian: bytes 00 00 01 2C give 300.
      const std::uint64_t size = (std::uint64_t{prefix_[1]} << 24) | (std::uint64_t{prefix_[2]} << 16) |
                                 (std::uint64_t{prefix_[3]} << 8) | prefix_[4];
      if (flag == 1) {
        failed_ = true;
        return std::unexpected(RpcStatus{code::kInternal,
                                         "protocol error: received message with compressed-flag but "
                                         "no grpc-encoding was specified",
                                         {}});
      }
      if (flag != 0) {
        failed_ = true;
        return std::unexpected(RpcStatus{code::kInternal,
                                         "protocol error: received message with invalid compression "
                                         "flag: " + std::to_string(flag) +
                                             " (valid flags are 0 and 1), while sending request",
                                         {}});
      }
      // This is checked before charging, so an oversized announcement never reaches the budget.
      if (size > decode_limit_) {
        failed_ = true;
        return std::unexpected(
            RpcStatus{code::kOutOfRange,
                      "Error, decoded message length too large: found " + std::to_string(size) +
                          " bytes, the limit is: " + std::to_string(decode_limit_) + " bytes",
                      {}});
      }
      if (!budget_->try_hold(static_cast<std::size_t>(size))) {
        // The reader waits only when the message could fit once other holders let go. A message
        // that never could fit is refused at once.
        if (wait_for_room_ && budget_->could_hold(static_cast<std::size_t>(size))) {
          // The bytes after the prefix stay with the caller.
          waiting_ = true;
          message_len_ = static_cast<std::size_t>(size);
          break;
        }
        failed_ = true;
        return std::unexpected(no_room_status(static_cast<std::size_t>(size)));
      }
      in_message_ = true;
      message_len_ = static_cast<std::size_t>(size);
      message_.clear();
    } else {
      const std::size_t n = std::min(input.size(), message_len_ - message_.size());
      message_.append(reinterpret_cast<const char*>(input.data()), n);
      input = input.subspan(n);
    }
    // This is also true right after a zero-length prefix, so an empty message is returned even
    // when no more input follows.
    if (in_message_ && message_.size() == message_len_) {
      std::string payload = std::move(message_);
      message_.clear();
      // The payload now belongs to the caller and is no longer counted against the budget.
      budget_->release(message_len_);
      in_message_ = false;
      // Clearing the prefix count is what makes mid_frame() false between messages.
      prefix_len_ = 0;
      ++messages_;
      return payload;
    }
  }
  return std::nullopt;
}

RpcStatus RequestReader::no_room_status(std::size_t size) {
  return RpcStatus{code::kResourceExhausted,
                   "Server out of memory for requests: a message of " + std::to_string(size) +
                       " bytes cannot be held now, try again later",
                   {}};
}

bool RequestReader::try_admit() {
  if (!waiting_) return true;
  // On failure the reader stays waiting, so the caller can try again later.
  if (!budget_->try_hold(message_len_)) return false;
  waiting_ = false;
  in_message_ = true;
  message_.clear();
  return true;
}

std::optional<RpcStatus> RequestReader::finish() const {
  // A cut-off frame is reported before a missing message, so a body that ends inside its first
  // prefix gets the EOF status.
  if (mid_frame()) return RpcStatus{code::kInternal, "Unexpected EOF decoding stream.", {}};
  if (messages_ == 0) return RpcStatus{code::kInternal, "Missing request message.", {}};
  return std::nullopt;
}

void RequestReader::drop() {
  if (in_message_) budget_->release(message_len_);
  // Swapping with an empty string frees the capacity, which clear() would keep.
  std::string().swap(message_);
  in_message_ = false;
  waiting_ = false;
}

}  // namespace orvel::core::rpc
