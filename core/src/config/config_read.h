// Reading the configuration record from the combined layers, by the field
// tables of config_fields.h.
#pragma once

#include "base/error.h"
#include "core/src/config/app_config.h"
#include "core/src/config/config_value.h"

namespace orvel::core {

// Reads the record from the root table. Keys match exactly; unknown keys are
// skipped at every level; absent keys take their missing-key defaults:
//   theme "textual-dark", app_log_level and log_level "info", mouse_back and
//   show_recent_replies_divider true, auto_trim absent: AutoTrimPolicy{},
//   auto_trim present without keep_min_count: 1000; everything else empty,
//   zero or false. CookieItem has no defaults.
// A record may also be an array of its values in declaration order. Errors
// name the key path and the value's source; a value under a secret key
// (config_fields.h) is named by its kind alone ("invalid type: integer,
// expected a string").
base::Result<AppConfig> read_app_config(const ConfigValue& root);

}  // namespace orvel::core
