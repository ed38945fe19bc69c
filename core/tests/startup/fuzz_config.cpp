// Fuzzes the configuration readers: config.toml text and environment
// literals. Whatever is accepted must write out and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/testing/fuzz_target.h"
#include "core/src/config/config_env.h"
#include "core/src/config/config_file.h"
#include "core/src/config/config_read.h"
#include "core/src/config/config_value.h"

ORVEL_FUZZ_TARGET(fuzz_core_config) {
  using namespace orvel::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_env_literal(text, "fuzz");
  auto layer = parse_config_text(text, "fuzz");
  if (!layer) return 0;
  auto config = read_app_config(*layer);
  if (!config) return 0;
  const auto written = config->to_toml();
  if (!written) std::abort();
  auto again = parse_config_text(*written, "fuzz");
  if (!again) std::abort();
  auto reread = read_app_config(*again);
  if (!reread || !(*reread == *config)) std::abort();
  return 0;
}
