// The layered configuration value: a tree of tables, arrays and scalars in
// which every node remembers the layer it came from (the file or an
// environment variable), so that a reading error can name its source.
//
// Layers are combined key by key, the later winning; two tables are combined
// recursively, arrays and scalars are replaced whole. An AppConfig is then
// read from the combined tree by the rules of read_app_config.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/src/config/app_config.h"

namespace orvel::core {

struct ConfigEntry;

// The deepest a configuration value may nest, counting every table and
// array on the way down, from the file and the environment alike. The
// record itself needs three levels; the bound keeps every walk over the tree
// (reading, merging, copying, freeing) shallow whatever the input holds.
inline constexpr std::size_t kMaxConfigNesting = 64;

struct ConfigValue {
  enum class Kind { kString, kBool, kInt, kFloat, kDateTime, kArray, kTable };
  using Table = std::vector<ConfigEntry>;  // keys unique, in order

  Kind kind = Kind::kTable;
  std::string text;  // kString; kDateTime holds its TOML text
  bool boolean = false;
  std::int64_t integer = 0;
  double number = 0;
  std::vector<ConfigValue> array;
  Table table;
  std::string source;  // e.g. "TOML file /x/config.toml", "environment variable `ORVEL_THEME`"

  static ConfigValue make_table(std::string source);
  static ConfigValue make_string(std::string s, std::string source);

  const ConfigValue* find(std::string_view key) const;
  ConfigValue& get_or_insert_table(const std::string& key, const std::string& source);
};

struct ConfigEntry {
  std::string key;
  ConfigValue value;
};

// Combines `over` onto `base` (the later layer wins).
void merge_config(ConfigValue& base, const ConfigValue& over);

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

// Reads the record from the root table. Keys match exactly; unknown keys are
// skipped at every level; absent keys take their missing-key defaults:
//   theme "textual-dark", app_log_level and log_level "info", mouse_back and
//   show_recent_replies_divider true, auto_trim absent: AutoTrimPolicy{},
//   auto_trim present without keep_min_count: 1000; everything else empty,
//   zero or false. CookieItem has no defaults.
// A record may also be an array of its values in declaration order. Errors
// name the key path and the value's source.
base::Result<AppConfig> read_app_config(const ConfigValue& root);

}  // namespace orvel::core
