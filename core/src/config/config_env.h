// The environment's configuration layer.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/src/config/config_value.h"

namespace orvel::core {

// The environment layer: every variable whose name starts with "ORVEL_" in
// any letter case; the rest of the name, lower-cased, is the key, a dot
// reaching into a table. A variable with nothing after the prefix is
// ignored. Values are typed literals: true/false, integers, decimals,
// "[a, b]" arrays, "{k = v}" tables; any other text is a string as it is.
// A name of more than kMaxConfigNesting dotted parts is an error naming the
// variable.
base::Result<ConfigValue> env_config_layer(
    const std::vector<std::pair<std::string, std::string>>& vars);
// The same over the process environment.
base::Result<ConfigValue> process_env_config_layer();

// The typed literal of one environment value (exposed for tests).
ConfigValue parse_env_literal(std::string_view text, const std::string& source);

}  // namespace orvel::core
