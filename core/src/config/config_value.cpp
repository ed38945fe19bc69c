/*
 * Builds and combines the layered configuration tree, whose tables are ordered vectors of entries
 * searched linearly; merge_config folds a later layer onto an earlier one node by node.
 */
#include "core/src/config/config_value.h"

namespace orvel::core {

ConfigValue ConfigValue::make_table(std::string source) {
  ConfigValue v;
  v.kind = Kind::kTable;
  v.source = std::move(source);
  return v;
}

ConfigValue ConfigValue::make_string(std::string s, std::string source) {
  ConfigValue v;
  v.kind = Kind::kString;
  v.text = std::move(s);
  v.source = std::move(source);
  return v;
}

const ConfigValue* ConfigValue::find(std::string_view key) const {
  for (const auto& [k, v] : table) {
    if (k == key) return &v;
  }
  return nullptr;
}

ConfigValue& ConfigValue::get_or_insert_table(const std::string& key, const std::string& src) {
  for (auto& [k, v] : table) {
    if (k == key) {
      // A scalar or array already under the key is replaced by an empty table that carries the new
      // source, so the caller can always descend into what is returned.
      if (v.kind != Kind::kTable) v = make_table(src);
      return v;
    }
  }
  table.emplace_back(key, make_table(src));
  return table.back().value;
}

void merge_config(ConfigValue& base, const ConfigValue& over) {
  // Unless both sides are tables, the later node replaces the earlier one whole, source included:
  // a file array overridden by an environment string becomes that string.
  if (base.kind != ConfigValue::Kind::kTable || over.kind != ConfigValue::Kind::kTable) {
    base = over;
    return;
  }
  for (const auto& [key, value] : over.table) {
    bool found = false;
    for (auto& [k, v] : base.table) {
      if (k != key) continue;
      merge_config(v, value);
      found = true;
      break;
    }
    if (!found) base.table.emplace_back(key, value);
  }
}

}  // namespace orvel::core
