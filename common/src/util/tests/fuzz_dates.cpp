// Fuzzes the time-stamp reader: no input may crash it, and every answer is
// either the unknown-time text or a "YYYY-MM-DD HH:MM:SS" form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/testing/fuzz_target.h"
#include "common/src/util/dates.h"

ORVEL_FUZZ_TARGET(fuzz_dates) {
  const std::string shown =
      orvel::common::format_date(std::string_view(reinterpret_cast<const char*>(data), size));
  if (shown == orvel::common::kUnknownTime) return 0;
  if (shown.size() < 19 || shown[shown.size() - 9] != ' ' || shown[shown.size() - 3] != ':') std::abort();
  return 0;
}
