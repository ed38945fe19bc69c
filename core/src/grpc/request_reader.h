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
// A message is charged in full to a budget shared by every call of a
// connection (and through it to the server's memory budget) as soon as its
// prefix announces it, before any of its bytes are held. A message that does
// not fit ends the call with RESOURCE_EXHAUSTED. So every byte that arrives
// is one the connection can hold, its flow-control credit always goes back
// at once, and interleaved partial frames can never stall a connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "core/src/grpc/memory_budget.h"
#include "core/src/grpc/status.h"

namespace orvel::core::rpc {

// Bytes of the messages being received across one connection's calls,
// each counted in full from its prefix on.
class FrameBudget {
 public:
  // `account`, when given, is charged the same bytes (the connection's
  // share of the server's budget); it must outlive the budget's use.
  explicit FrameBudget(std::size_t budget, BudgetAccount* account = nullptr)
      : budget_(budget), account_(account) {}

  std::size_t held() const { return held_; }
  // Whether `n` bytes could ever be held here, with nothing else held.
  bool could_hold(std::size_t n) const {
    return n <= budget_ && (account_ == nullptr || account_->could_hold(n));
  }

  // Takes `n` bytes when they fit here and in the account; false, and
  // nothing taken, otherwise.
  bool try_hold(std::size_t n) {
    if (n > budget_ - held_) return false;
    if (account_ != nullptr && !account_->try_charge(n)) return false;
    held_ += n;
    return true;
  }
  // requires: `n` bytes taken by try_hold and not released yet.
  void release(std::size_t n) {
    held_ -= n;
    if (account_ != nullptr) account_->release(n);
  }

 private:
  std::size_t budget_;
  BudgetAccount* account_;
  std::size_t held_ = 0;
};

class RequestReader {
 public:
  // requires: `budget` outlives the reader's use; drop() gives back what
  // the reader holds and must come before the budget goes.
  // With `wait_for_room`, a message that does not fit the budget now but
  // could once others are done is not refused: the reader stops at its
  // prefix (waiting()) until try_admit() finds room.
  RequestReader(std::size_t decode_limit, FrameBudget& budget, bool wait_for_room = false)
      : decode_limit_(decode_limit), budget_(&budget), wait_for_room_(wait_for_room) {}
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

  // Frees the partial message and what it holds of the budget: the call is
  // over.
  void drop();

  // Stopped at a prefix whose message waits for room; read() takes nothing
  // until try_admit() succeeded.
  bool waiting() const { return waiting_; }
  // The length of the message that waits.
  std::size_t waiting_for() const { return message_len_; }
  // The status of a message that cannot be held now.
  static RpcStatus no_room_status(std::size_t size);
  // Charges the waiting message when it fits now; true if it did (reading
  // goes on).
  bool try_admit();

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
  bool failed_ = false;
  bool wait_for_room_ = false;
  bool waiting_ = false;
};

}  // namespace orvel::core::rpc
