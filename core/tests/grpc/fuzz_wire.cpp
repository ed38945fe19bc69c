// Fuzzes request decoding: no input may crash the checker or the parser
// behind it, an accepted request re-encodes to bytes that decode to the same
// message, and a refused one always has an error text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/testing/fuzz_target.h"
#include "core/proto/core/v1/core.pb.h"
#include "core/src/grpc/wire.h"

namespace {

template <typename T>
void round_trip(std::string_view payload) {
  auto decoded = orvel::core::rpc::decode<T>(payload);
  if (!decoded) {
    if (orvel::core::rpc::decode_error_text(decoded.error()).empty()) std::abort();
    return;
  }
  const std::string once = decoded->SerializeAsString();
  auto again = orvel::core::rpc::decode<T>(once);
  if (!again || again->SerializeAsString() != once) std::abort();
}

}  // namespace

ORVEL_FUZZ_TARGET(fuzz_grpc_wire) {
  if (size == 0) return 0;
  // The first byte picks the message type; the rest is its payload.
  const std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0:
      round_trip<core::v1::UpdateConfigRequest>(payload);
      break;
    case 1:
      round_trip<core::v1::SearchRequest>(payload);
      break;
    case 2:
      round_trip<core::v1::ParseHtmlToAstBatchRequest>(payload);
      break;
    case 3:
      round_trip<core::v1::TouchThreadViewRequest>(payload);
      break;
    default:
      round_trip<core::v1::EmptyRequest>(payload);
      break;
  }
  return 0;
}
