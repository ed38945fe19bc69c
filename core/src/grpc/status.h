// gRPC statuses and the header texts that carry them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::core::rpc {

// Header entries in arrival order (names in lower case, values as sent).
using Metadata = std::vector<std::pair<std::string, std::string>>;

// The outcome of a call: a gRPC code (0 to 16), a UTF-8 message (possibly
// empty) and extra header entries sent with it.
struct RpcStatus {
  int code = 0;
  std::string message;
  Metadata metadata;

  friend bool operator==(const RpcStatus&, const RpcStatus&) = default;
};

namespace code {
inline constexpr int kOk = 0;
inline constexpr int kCancelled = 1;
inline constexpr int kInvalidArgument = 3;
inline constexpr int kNotFound = 5;
inline constexpr int kResourceExhausted = 8;
inline constexpr int kOutOfRange = 11;
inline constexpr int kUnimplemented = 12;
inline constexpr int kInternal = 13;
inline constexpr int kUnavailable = 14;
}  // namespace code

// The "grpc-message" form: bytes 0x00-0x1F, 0x7F, 0x80-0xFF and the
// characters space " # % < > ? ` { } become "%XX" (upper-case hex).
std::string percent_encode_grpc_message(std::string_view message);

// The longest "grpc-message" value sent, in encoded bytes. Clients refuse
// response headers past a few kilobytes (8 KiB by default) and then report
// that refusal instead of the status; an error text that quotes a long
// value (a forum's answer, an address) would cross it.
inline constexpr std::size_t kGrpcMessageEncodedLimit = 4096;

// The message as it is sent: whole when its "grpc-message" form has at most
// kGrpcMessageEncodedLimit bytes; else its start, cut on a character
// boundary, followed by "…(已截断，共 N 字符)" (N the whole message's
// characters), the form of the two together within the limit.
std::string bound_grpc_message(std::string_view message);

// "grpc-timeout": 1 to 8 ASCII digits and one unit of H M S m u n. Anything
// else gives nothing (the header is then ignored). Large values saturate.
std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view value);

// The status of a request whose "grpc-encoding" is neither absent nor
// "identity"; the value is quoted as text when it is UTF-8, else as its
// byte values.
RpcStatus unsupported_encoding_status(std::string_view encoding);

}  // namespace orvel::core::rpc
