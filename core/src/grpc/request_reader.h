// The request side of a call's body: the gRPC message framing and the
// client's flow-control credit, as a state machine over the bytes that
// arrive. It knows neither HTTP/2 nor protobuf.
//
//   body    := frame*
//   frame   := flag length message
//   flag    := 1 byte: 0 (1 would be a compressed message; no encoding is
//              taken, so it is refused like every other value)
//   length  := 4 bytes, unsigned, big endian; at most the decode limit,
//              checked before any of the message's bytes are held
//   message := length bytes
//
// Bytes of a partial message are held against a budget shared by every call
// of a connection. Their flow-control credit goes back to the client at once
// while the connection is within the budget; beyond it, it is held until
// frames complete, so that a client cannot make a connection hold more than
// the budget plus one window.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "core/src/grpc/status.h"

namespace orvel::core::rpc {

// Bytes held in partial message frames across one connection's calls.
class FrameBudget {
 public:
  explicit FrameBudget(std::size_t budget) : budget_(budget) {}

  std::size_t held() const { return held_; }
  bool exceeded() const { return held_ > budget_; }

  void hold(std::size_t n) { held_ += n; }
  void release(std::size_t n) { held_ -= std::min(held_, n); }

 private:
  std::size_t budget_;
  std::size_t held_ = 0;
};

class RequestReader {
 public:
  // requires: `budget` outlives the reader's use; drop() gives back what
  // the reader holds and must come before the budget goes.
  RequestReader(std::size_t decode_limit, FrameBudget& budget)
      : decode_limit_(decode_limit), budget_(&budget) {}
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Reads from `input`, advancing it, up to the end of the next complete
  // message: its bytes, nothing when `input` ended first, or the status
  // that ends the call (a bad flag, a length over the limit). After an
  // error the reader takes nothing more.
  std::expected<std::optional<std::string>, RpcStatus> read(std::span<const std::uint8_t>& input);

  // The end of the body: the status it ends the call with (inside a frame,
  // or before any message), or nothing when it ended well.
  std::optional<RpcStatus> finish() const;

  // The credit for `received` bytes that were just read: what to give back
  // to the client now (all of them, or 0 when they are held).
  std::size_t credit(std::size_t received);
  // Held credit, once the budget allows its return (0 otherwise); the
  // reader forgets it.
  std::size_t release_credit();
  // Frees the partial message and gives back every held credit (the caller
  // returns it to the connection): the call is over.
  std::size_t drop();

  bool failed() const { return failed_; }
  // Inside a frame: part of a prefix or of a message has arrived.
  bool mid_frame() const { return prefix_len_ > 0 || in_message_; }
  std::size_t messages() const { return messages_; }

 private:
  std::size_t decode_limit_;
  FrameBudget* budget_;
  std::array<std::uint8_t, 5> prefix_{};
  std::size_t prefix_len_ = 0;
  bool in_message_ = false;
  std::size_t message_len_ = 0;
  std::string message_;
  std::size_t messages_ = 0;
  std::size_t held_credit_ = 0;
  bool failed_ = false;
};

}  // namespace orvel::core::rpc
