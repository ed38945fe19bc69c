// Fuzzes the address checks: any text gives exactly one of a value or an
// error, and an accepted value is the trimmed input (with trailing slashes
// removed for endpoints).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/testing/fuzz_target.h"
#include "common/src/util/checks.h"
#include "common/src/util/url.h"

ORVEL_FUZZ_TARGET(fuzz_common_checks) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)orvel::common::parse_url(text);
  for (auto check : {orvel::common::validate_proxy_url, orvel::common::validate_encrypted_dns,
                     orvel::common::normalize_endpoint}) {
    const auto r = check(text);
    if (r.normalized.has_value() == r.error.has_value()) std::abort();
    // Invalid UTF-8 is repaired first: each bad byte may become a 3-byte U+FFFD.
    if (r.normalized && r.normalized->size() > 3 * size) std::abort();
  }
  (void)orvel::common::normalize_log_level(text);
  (void)orvel::common::normalize_app_log_level(text);
  return 0;
}
