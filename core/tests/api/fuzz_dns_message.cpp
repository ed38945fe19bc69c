// Feeds arbitrary bytes to the DNS reply decoder and the answer walk.
#include <cstddef>
#include <cstdint>

#include "base/testing/fuzz_target.h"
#include "core/src/api/dns_message.h"

ORVEL_FUZZ_TARGET(fuzz_dns_message) {
  auto msg = orvel::core::api::decode_dns_message({data, size});
  if (msg) {
    std::uint32_t ttl = 86400;
    for (const auto& q : msg->questions) (void)orvel::core::api::dns_answer_addresses(*msg, q.name, ttl);
    (void)orvel::core::api::dns_answer_addresses(*msg, "a.test", ttl);
  }
  return 0;
}
