/*
 * Builds the texts that carry a status in headers: the percent-encoded "grpc-message" form, a
 * message bounded by its encoded size, the parsed "grpc-timeout" deadline, and the status for an
 * unsupported "grpc-encoding". Which bytes get escaped is decided in escaped_in_grpc_message
 * alone, so the encoder and the size counting in bound_grpc_message agree byte for byte.
 */
#include "core/src/grpc/status.h"

#include <limits>

#include "base/text.h"

namespace orvel::core::rpc {

namespace {

bool escaped_in_grpc_message(char ch) {
  const auto b = static_cast<unsigned char>(ch);
  return b < 0x20 || b >= 0x7F || ch == ' ' || ch == '"' || ch == '#' || ch == '%' || ch == '<' || ch == '>' ||
         ch == '?' || ch == '`' || ch == '{' || ch == '}';
}

// Each escaped byte costs three bytes (%XX) and any other byte costs one, so a two-byte UTF-8
// character costs 6.
std::size_t grpc_message_encoded_size(std::string_view message) {
  std::size_t n = 0;
  for (const char ch : message) n += escaped_in_grpc_message(ch) ? 3 : 1;
  return n;
}

}  // namespace

std::string percent_encode_grpc_message(std::string_view message) {
  std::string out;
  // The input size is only a lower bound of the output, because each escape adds two more bytes.
  out.reserve(message.size());
  for (const char ch : message) {
    if (escaped_in_grpc_message(ch)) {
      const auto b = static_cast<unsigned char>(ch);
      out += '%';
      // The high nibble comes first, then the low one: a space (0x20) gives "%20".
      out += base::hex_digit_upper(b >> 4);
      out += base::hex_digit_upper(b & 15);
    } else {
      out += ch;
    }
  }
  return out;
}

std::string bound_grpc_message(std::string_view message) {
  if (grpc_message_encoded_size(message) <= kGrpcMessageEncodedLimit) return std::string(message);
  // The marker's room first; then the longest start whose form fits the
  // rest. Backing up to a character boundary only shortens it.
  const std::size_t room =
      kGrpcMessageEncodedLimit - grpc_message_encoded_size(base::truncation_marker(base::count_chars(message)));
  std::size_t used = 0;
  std::size_t end = 0;
  // Walks bytes, not characters, adding each byte's encoded cost, and stops before the first byte
  // that would pass room; for a message of plain letters, end equals room.
  while (end < message.size()) {
    const std::size_t next = used + (escaped_in_grpc_message(message[end]) ? 3 : 1);
    if (next > room) break;
    used = next;
    ++end;
  }
  return base::cut_before(message, end);
}

std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view value) {
  if (value.size() < 2 || value.size() > 9) return std::nullopt;
  std::int64_t amount = 0;
  for (const char ch : value.substr(0, value.size() - 1)) {
    if (ch < '0' || ch > '9') return std::nullopt;
    amount = amount * 10 + (ch - '0');  // at most 8 digits: no overflow
  }
  std::int64_t unit_ns = 0;
  switch (value.back()) {
    case 'H':
      unit_ns = 3'600'000'000'000;
      break;
    case 'M':
      unit_ns = 60'000'000'000;
      break;
    case 'S':
      unit_ns = 1'000'000'000;
      break;
    case 'm':
      unit_ns = 1'000'000;
      break;
    case 'u':
      unit_ns = 1'000;
      break;
    case 'n':
      unit_ns = 1;
      break;
    default:
      return std::nullopt;
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Checked before multiplying: 99999999H is about 3.6e20 ns, past the int64 limit, so it gives
  // the limit instead of overflowing; "100m" gives 100 × 1'000'000 = 100'000'000 ns.
  if (amount > kMax / unit_ns) return std::chrono::nanoseconds(kMax);
  return std::chrono::nanoseconds(amount * unit_ns);
}

RpcStatus unsupported_encoding_status(std::string_view encoding) {
  std::string message = "Content is compressed with `";
  if (base::is_valid_utf8(encoding)) {
    message.append(encoding);
  } else {
    message += '[';
    // A value that is not UTF-8 is listed as decimal byte values, so the status message stays
    // UTF-8: bytes 0xFF 0x41 give "[255, 65]".
    for (std::size_t i = 0; i < encoding.size(); ++i) {
      if (i > 0) message += ", ";
      message += std::to_string(static_cast<unsigned char>(encoding[i]));
    }
    message += ']';
  }
  message += "` which isn't supported";
  return RpcStatus{code::kUnimplemented, std::move(message), {{"grpc-accept-encoding", "identity"}}};
}

}  // namespace orvel::core::rpc
