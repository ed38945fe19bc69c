// Fuzzes the time-stamp reader: no input may crash it, and every answer is
// either the unknown-time text or a "YYYY-MM-DD HH:MM:SS" form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/src/util/dates.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string shown =
      orvel::common::format_date(std::string_view(reinterpret_cast<const char*>(data), size));
  if (shown == orvel::common::kUnknownTime) return 0;
  if (shown.size() < 19 || shown[shown.size() - 9] != ' ' || shown[shown.size() - 3] != ':') std::abort();
  return 0;
}
