// The layered configuration value: a tree of tables, arrays and scalars in
// which every node remembers the layer it came from (the file or an
// environment variable), so that a reading error can name its source.
//
// Layers are combined key by key, the later winning; two tables are combined
// recursively, arrays and scalars are replaced whole. The layers come from
// the file (config_file.h) and the environment (config_env.h); an AppConfig
// is then read from the combined tree (config_read.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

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

}  // namespace orvel::core
