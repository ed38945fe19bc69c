// Request decoding with exact error texts.
//
// A request body is a sequence of fields; each field is
//
//   key    := varint (field_number << 3 | wire_type), at most 32 bits, number >= 1
//   value  := varint                      (wire type 0)
//           | 8 bytes                     (wire type 1)
//           | varint length, bytes        (wire type 2)
//           | fields ... end-group key    (wire type 3, only for undeclared fields)
//           | 4 bytes                     (wire type 5)
//   varint := 1..10 bytes, 7 bits each, least significant first, high bit on
//             every byte but the last; a tenth byte may only be 0 or 1
//
// The checker walks those bytes by the message's descriptor before the
// generated parser sees them, so that a malformed request is refused with a
// text that names the failing field and every message around it. Undeclared
// fields are skipped and not kept.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace orvel::core::rpc {

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};
std::string_view wire_type_name(WireType type);

enum class WireErrorKind : std::uint8_t {
  kInvalidVarint,
  kRecursionLimit,
  kInvalidWireTypeValue,  // value: the low three bits of the key
  kInvalidKey,            // value: the whole key
  kInvalidFieldNumber,
  kWrongWireType,  // received, expected
  kBufferUnderflow,
  kLengthExceeded,
  kStrayEndGroup,
  kInvalidString,
};

struct WireDecodeError {
  WireErrorKind kind = WireErrorKind::kInvalidVarint;
  std::uint64_t value = 0;
  WireType received = WireType::Varint;
  WireType expected = WireType::Varint;
  // (message name, field name), innermost field first.
  std::vector<std::pair<std::string, std::string>> context;

  friend bool operator==(const WireDecodeError&, const WireDecodeError&) = default;
};

// "failed to decode Protobuf message: " + "Msg.field: " per context pair + the kind's text.
std::string decode_error_text(const WireDecodeError& error);

// The nesting budget of a top-level request.
inline constexpr int kRecursionBudget = 100;

// A read position over one request payload. Reads are bounded by the end of
// the whole payload; nested limits are checked by the callers.
struct WireCursor {
  const std::uint8_t* pos;
  const std::uint8_t* end;
  std::size_t remaining() const { return static_cast<std::size_t>(end - pos); }
};

std::expected<std::uint64_t, WireDecodeError> read_varint(WireCursor& cursor);

struct FieldKey {
  std::uint32_t number;
  WireType wire_type;
};
std::expected<FieldKey, WireDecodeError> read_field_key(WireCursor& cursor);

std::expected<void, WireDecodeError> skip_undeclared_field(WireType wire_type, std::uint32_t number,
                                                           WireCursor& cursor, int budget);

// Checks a payload against the wire rules of the message type, without
// building anything.
std::expected<void, WireDecodeError> check_wire(const google::protobuf::Descriptor& type,
                                                std::string_view payload);

// Checks, then parses into the message (which is cleared first). On failure
// the message holds its defaults.
std::expected<void, WireDecodeError> decode_into(google::protobuf::Message& message,
                                                 std::string_view payload);

template <typename T>
std::expected<T, WireDecodeError> decode(std::string_view payload) {
  T message;
  if (auto ok = decode_into(message, payload); !ok) return std::unexpected(std::move(ok.error()));
  return message;
}

}  // namespace orvel::core::rpc
