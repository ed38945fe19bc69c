/*
 * Builds the environment's configuration layer: each variable named ORVEL_ plus a key, in any
 * letter case, becomes one value in a tree of tables. process_env_config_layer splits each environ
 * entry at its first '='. env_config_layer lower-cases the key and walks its dotted parts into
 * nested tables. It then merges the parsed value in. parse_literal types a value by trying, in
 * turn, boolean, integer, decimal and bracketed compound, and keeps anything else as a string.
 * parse_literal and parse_compound recurse into each other, bounded by kMaxEnvNesting, and every
 * value built carries the variable's source text.
 */
#include "core/src/config/config_env.h"

#include <unistd.h>  // environ

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/text.h"

namespace orvel::core {

namespace {

// At this depth parse_compound refuses, so a bracketed text nested this deep stays a string
// instead of recursing further.
constexpr std::size_t kMaxEnvNesting = 16;

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// from_chars takes no leading '+', so it is stripped first, and the whole text must be consumed.
// An overflow such as "99999999999999999999" fails here and is then read by parse_decimal as a
// float.
std::optional<std::int64_t> parse_integer(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The character filter rejects texts that from_chars would accept for a double, such as "inf",
// "nan" or hex. "1e5" passes and becomes 100000.0. "1.2.3" passes the filter, but from_chars stops
// at the second dot and the text is refused.
std::optional<double> parse_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  bool digit = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') digit = true;
    else if (c != '.' && c != '-' && c != 'e' && c != 'E') return std::nullopt;
  }
  if (!digit) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits "a, [b, c], 'd,e'" at the commas outside brackets and quotes.
// Returns nothing when brackets or quotes do not balance.
std::optional<std::vector<std::string_view>> split_items(std::string_view s) {
  std::vector<std::string_view> items;
  int depth = 0;
  char quote = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quote != 0) {
      // Only double quotes take a backslash escape; the escaped character is skipped so an escaped
      // quote does not close the string.
      if (c == '\\' && quote == '"') ++i;
      else if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') quote = c;
    else if (c == '[' || c == '{') ++depth;
    else if (c == ']' || c == '}') { if (--depth < 0) return std::nullopt; }
    else if (c == ',' && depth == 0) {
      items.push_back(trim_ascii(s.substr(start, i - start)));
      start = i + 1;
    }
  }
  if (depth != 0 || quote != 0) return std::nullopt;
  const auto last = trim_ascii(s.substr(start));
  // An empty or blank body yields no items, so "[]" is an empty array and "{}" an empty table.
  if (!last.empty() || !items.empty()) items.push_back(last);
  // A trailing comma leaves an empty last item, which is dropped.
  if (!items.empty() && items.back().empty()) items.pop_back();
  return items;
}

// Single quotes are taken literally. In double quotes a backslash is dropped and the next
// character kept as it is, so "a\"b" gives a"b. A backslash just before the closing quote is kept.
std::optional<std::string> unquote(std::string_view s) {
  if (s.size() < 2) return std::nullopt;
  if (s.front() == '\'' && s.back() == '\'') return std::string(s.substr(1, s.size() - 2));
  if (s.front() != '"' || s.back() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    if (s[i] == '\\' && i + 2 < s.size()) ++i;
    out += s[i];
  }
  return out;
}

// Declared ahead because parse_compound and parse_literal call each other.
ConfigValue parse_literal(std::string_view raw, const std::string& source, std::size_t depth,
                          bool nested);

// Any nullopt here makes parse_literal keep the whole text as a string. An empty array item, as in
// "[a,,b]", an item without '=', or an empty key or value all refuse the compound.
std::optional<ConfigValue> parse_compound(std::string_view t, const std::string& source,
                                          std::size_t depth) {
  if (depth >= kMaxEnvNesting || t.size() < 2) return std::nullopt;
  auto items = split_items(t.substr(1, t.size() - 2));
  if (!items) return std::nullopt;
  ConfigValue v;
  v.source = source;
  if (t.front() == '[') {
    v.kind = ConfigValue::Kind::kArray;
    for (auto item : *items) {
      if (item.empty()) return std::nullopt;
      v.array.push_back(parse_literal(item, source, depth + 1, true));
    }
    return v;
  }
  v.kind = ConfigValue::Kind::kTable;
  for (auto item : *items) {
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const auto key_text = trim_ascii(item.substr(0, eq));
    const auto value_text = trim_ascii(item.substr(eq + 1));
    if (key_text.empty() || value_text.empty()) return std::nullopt;
    std::string key = unquote(key_text).value_or(std::string(key_text));
    ConfigValue value = parse_literal(value_text, source, depth + 1, true);
    // A repeated key replaces the earlier value in the earlier key's position, so "{a = 1, b = 2,
    // a = 3}" gives a = 3 then b = 2.
    bool replaced = false;
    for (auto& [k, old] : v.table) {
      if (k == key) { old = value; replaced = true; }
    }
    if (!replaced) v.table.emplace_back(std::move(key), std::move(value));
  }
  return v;
}

ConfigValue parse_literal(std::string_view raw, const std::string& source, std::size_t depth,
                          bool nested) {
  const std::string_view t = trim_ascii(raw);
  ConfigValue v;
  v.source = source;
  // Order matters: "3" becomes an integer before parse_decimal could make it a float.
  if (t == "true" || t == "false") {
    v.kind = ConfigValue::Kind::kBool;
    v.boolean = (t == "true");
    return v;
  }
  if (auto i = parse_integer(t)) {
    v.kind = ConfigValue::Kind::kInt;
    v.integer = *i;
    return v;
  }
  if (auto d = parse_decimal(t)) {
    v.kind = ConfigValue::Kind::kFloat;
    v.number = *d;
    return v;
  }
  if (!t.empty() && ((t.front() == '[' && t.back() == ']') || (t.front() == '{' && t.back() == '}'))) {
    if (auto c = parse_compound(t, source, depth)) return std::move(*c);
  }
  // Items inside a compound are trimmed and unquoted. A whole variable's text instead keeps its
  // surrounding spaces and quotes, so " 'x' " stays exactly that string.
  if (nested) {
    if (auto s = unquote(t)) return ConfigValue::make_string(std::move(*s), source);
    return ConfigValue::make_string(std::string(t), source);
  }
  return ConfigValue::make_string(std::string(raw), source);
}

// Only the name is upper-cased, so the prefix must be given in capitals.
bool has_prefix_ignoring_case(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Names and values that are not valid UTF-8 are converted lossily, not rejected.
std::string valid_utf8(std::string_view s) {
  return base::is_valid_utf8(s) ? std::string(s) : base::to_valid_utf8_lossy(s);
}

}  // namespace

ConfigValue parse_env_literal(std::string_view text, const std::string& source) {
  return parse_literal(text, source, 0, false);
}

base::Result<ConfigValue> env_config_layer(
    const std::vector<std::pair<std::string, std::string>>& vars) {
  constexpr std::string_view kPrefix = "ORVEL_";
  ConfigValue root = ConfigValue::make_table("environment");
  for (const auto& [name, value] : vars) {
    if (!has_prefix_ignoring_case(name, kPrefix)) continue;
    std::string key = valid_utf8(std::string_view(name).substr(kPrefix.size()));
    // A variable named only ORVEL_ has no key and is skipped.
    if (key.empty()) continue;
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const std::string source = "environment variable `" + valid_utf8(name) + "`";
    // Counted before anything is built: each level would hold its own copy
    // of the source text.
    if (static_cast<std::size_t>(std::count(key.begin(), key.end(), '.')) >= kMaxConfigNesting) {
      return base::make_error("key nested deeper than " + std::to_string(kMaxConfigNesting) +
                              " levels in " + source);
    }
    ConfigValue* table = &root;
    std::size_t start = 0;
    // For ORVEL_AUTO_TRIM.ENABLED=true the key is "auto_trim.enabled". The loop gets or inserts
    // table "auto_trim" under root, and start ends at "enabled".
    for (std::size_t dot = key.find('.'); dot != std::string::npos; dot = key.find('.', start)) {
      table = &table->get_or_insert_table(key.substr(start, dot - start), source);
      start = dot + 1;
    }
    ConfigValue leaf = parse_env_literal(valid_utf8(value), source);
    // The leaf enters through merge_config in a one-entry table, not by direct insertion, so
    // merge_config decides how it combines with anything earlier variables put at that key.
    ConfigValue single = ConfigValue::make_table(source);
    single.table.emplace_back(key.substr(start), std::move(leaf));
    merge_config(*table, single);
  }
  return root;
}

base::Result<ConfigValue> process_env_config_layer() {
  std::vector<std::pair<std::string, std::string>> vars;
  // environ may be null. An entry without '=' is skipped, and splitting at the first '=' lets a
  // value itself contain '='.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    vars.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env_config_layer(vars);
}

}  // namespace orvel::core
