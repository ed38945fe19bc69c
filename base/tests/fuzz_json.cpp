// Fuzzes the strict reader: no input may crash it, and whatever it accepts
// must survive a write-read-write round unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "base/testing/fuzz_target.h"

ORVEL_FUZZ_TARGET(fuzz_base_json) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = orvel::base::parse_json(text);
  if (!v) return 0;
  const auto once = orvel::base::to_json_compact(*v);
  auto again = orvel::base::parse_json(once);
  if (!again || orvel::base::to_json_compact(*again) != once) std::abort();
  return 0;
}
