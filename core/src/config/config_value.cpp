#include "core/src/config/config_value.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>

#include "base/text.h"

extern char** environ;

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
      if (v.kind != Kind::kTable) v = make_table(src);
      return v;
    }
  }
  table.emplace_back(key, make_table(src));
  return table.back().value;
}

void merge_config(ConfigValue& base, const ConfigValue& over) {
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

// ---- environment layer -------------------------------------------------

namespace {

constexpr std::size_t kMaxEnvNesting = 16;

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::int64_t> parse_integer(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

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
  if (!last.empty() || !items.empty()) items.push_back(last);
  // A trailing comma leaves an empty last item, which is dropped.
  if (!items.empty() && items.back().empty()) items.pop_back();
  return items;
}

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

ConfigValue parse_literal(std::string_view raw, const std::string& source, std::size_t depth,
                          bool nested);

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
  if (nested) {
    if (auto s = unquote(t)) return ConfigValue::make_string(std::move(*s), source);
    return ConfigValue::make_string(std::string(t), source);
  }
  return ConfigValue::make_string(std::string(raw), source);
}

bool has_prefix_ignoring_case(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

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
    for (std::size_t dot = key.find('.'); dot != std::string::npos; dot = key.find('.', start)) {
      table = &table->get_or_insert_table(key.substr(start, dot - start), source);
      start = dot + 1;
    }
    ConfigValue leaf = parse_env_literal(valid_utf8(value), source);
    ConfigValue single = ConfigValue::make_table(source);
    single.table.emplace_back(key.substr(start), std::move(leaf));
    merge_config(*table, single);
  }
  return root;
}

base::Result<ConfigValue> process_env_config_layer() {
  std::vector<std::pair<std::string, std::string>> vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    vars.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env_config_layer(vars);
}

// ---- reading the record --------------------------------------------------

namespace {

using Kind = ConfigValue::Kind;

class KeyPath {
 public:
  void push(std::string part) { parts_.push_back(std::move(part)); }
  void pop() { parts_.pop_back(); }
  // Keys whose values are credentials: their values never go into an
  // error text (which reaches the front end and may be logged).
  bool names_secret() const {
    for (const auto& p : parts_) {
      if (p == "proxy_password" || p == "proxy_username" || p == "proxy_url" ||
          p == "cookie_value" || p == "cookies") {
        return true;
      }
    }
    return false;
  }
  std::string text() const {
    std::string out;
    for (const auto& p : parts_) {
      if (!out.empty()) out += '.';
      out += p;
    }
    return out;
  }

 private:
  std::vector<std::string> parts_;
};

std::string describe(const ConfigValue& v) {
  switch (v.kind) {
    case Kind::kString: return "string \"" + v.text + "\"";
    case Kind::kBool: return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
    case Kind::kInt: return "integer `" + std::to_string(v.integer) + "`";
    case Kind::kFloat: {
      char buf[64];
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v.number);
      (void)ec;
      return "floating point `" + std::string(buf, p) + "`";
    }
    case Kind::kDateTime: return "date-time `" + v.text + "`";
    case Kind::kArray: return "a sequence";
    case Kind::kTable: return "a map";
  }
  return "a value";
}

std::unexpected<base::Error> config_error(std::string what, const KeyPath& path,
                                          const ConfigValue& at) {
  std::string text = std::move(what);
  if (const std::string p = path.text(); !p.empty()) text += " for key `" + p + "`";
  if (!at.source.empty()) text += " in " + at.source;
  return base::make_error(std::move(text));
}

// The kind of a value without the value itself.
std::string describe_kind(const ConfigValue& v) {
  switch (v.kind) {
    case Kind::kString: return "string";
    case Kind::kBool: return "boolean";
    case Kind::kInt: return "integer";
    case Kind::kFloat: return "floating point";
    case Kind::kDateTime: return "date-time";
    case Kind::kArray: return "a sequence";
    case Kind::kTable: return "a map";
  }
  return "a value";
}

std::unexpected<base::Error> invalid_type(const ConfigValue& v, std::string_view expected,
                                          const KeyPath& path) {
  const std::string found = path.names_secret() ? describe_kind(v) : describe(v);
  return config_error("invalid type: " + found + ", expected " + std::string(expected), path, v);
}

base::Status read_into(std::string& out, const ConfigValue& v, const KeyPath& path) {
  if (v.kind != Kind::kString) return invalid_type(v, "a string", path);
  out = v.text;
  return {};
}

base::Status read_into(bool& out, const ConfigValue& v, const KeyPath& path) {
  if (v.kind != Kind::kBool) return invalid_type(v, "a boolean", path);
  out = v.boolean;
  return {};
}

template <typename Int>
base::Status read_int(Int& out, const ConfigValue& v, const KeyPath& path, std::string_view name) {
  if (v.kind != Kind::kInt) return invalid_type(v, name, path);
  if (v.integer < std::numeric_limits<Int>::min() || v.integer > std::numeric_limits<Int>::max()) {
    return config_error("invalid value: integer `" + std::to_string(v.integer) + "`, expected " +
                            std::string(name),
                        path, v);
  }
  out = static_cast<Int>(v.integer);
  return {};
}
base::Status read_into(std::int64_t& out, const ConfigValue& v, const KeyPath& path) {
  return read_int(out, v, path, "i64");
}
base::Status read_into(std::int32_t& out, const ConfigValue& v, const KeyPath& path) {
  return read_int(out, v, path, "i32");
}

base::Status read_into(CookieItem& out, const ConfigValue& v, KeyPath& path);
base::Status read_into(AutoTrimPolicy& out, const ConfigValue& v, KeyPath& path);

template <typename T>
base::Status read_into(std::vector<T>& out, const ConfigValue& v, KeyPath& path) {
  if (v.kind != Kind::kArray) return invalid_type(v, "a sequence", path);
  std::vector<T> items;
  items.reserve(v.array.size());
  for (std::size_t i = 0; i < v.array.size(); ++i) {
    path.push(std::to_string(i));
    T item{};
    if (auto st = read_into(item, v.array[i], path); !st) return st;
    path.pop();
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

// One member of a record: its key, whether it is required, and how to read it.
template <typename Rec>
struct FieldSpec {
  std::string_view key;
  bool required;
  std::function<base::Status(Rec&, const ConfigValue&, KeyPath&)> read;
};

template <typename Rec, typename T>
FieldSpec<Rec> field(std::string_view key, T Rec::*member, bool required = false) {
  return FieldSpec<Rec>{key, required, [member](Rec& r, const ConfigValue& v, KeyPath& path) {
                          return read_into(r.*member, v, path);
                        }};
}

// Reads a record from a table (by key) or an array (by position); `rec`
// arrives holding the missing-key defaults.
template <typename Rec>
base::Status read_record(Rec& rec, const ConfigValue& v, KeyPath& path,
                         const std::vector<FieldSpec<Rec>>& fields, std::string_view name) {
  const std::string expected = "struct " + std::string(name);
  if (v.kind == Kind::kTable) {
    for (const auto& f : fields) {
      const ConfigValue* value = v.find(f.key);
      if (value == nullptr) {
        if (f.required) {
          return config_error("missing field `" + std::string(f.key) + "`", path, v);
        }
        continue;
      }
      path.push(std::string(f.key));
      if (auto st = f.read(rec, *value, path); !st) return st;
      path.pop();
    }
    return {};
  }
  if (v.kind == Kind::kArray) {
    std::size_t required = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required) required = i + 1;
    }
    if (v.array.size() < required || v.array.size() > fields.size()) {
      return config_error("invalid length " + std::to_string(v.array.size()) + ", expected " +
                              expected + " with " + std::to_string(fields.size()) + " elements",
                          path, v);
    }
    for (std::size_t i = 0; i < v.array.size(); ++i) {
      path.push(std::to_string(i));
      if (auto st = fields[i].read(rec, v.array[i], path); !st) return st;
      path.pop();
    }
    return {};
  }
  return invalid_type(v, expected, path);
}

const std::vector<FieldSpec<CookieItem>>& cookie_fields() {
  static const std::vector<FieldSpec<CookieItem>> fields = {
      field("user_hash", &CookieItem::user_hash, true),
      field("cookie_value", &CookieItem::cookie_value, true),
  };
  return fields;
}

const std::vector<FieldSpec<AutoTrimPolicy>>& auto_trim_fields() {
  static const std::vector<FieldSpec<AutoTrimPolicy>> fields = {
      field("enabled", &AutoTrimPolicy::enabled),
      field("use_recent_days", &AutoTrimPolicy::use_recent_days),
      field("keep_recent_days", &AutoTrimPolicy::keep_recent_days),
      field("use_min_count", &AutoTrimPolicy::use_min_count),
      field("keep_min_count", &AutoTrimPolicy::keep_min_count),
      field("count_by_published_at", &AutoTrimPolicy::count_by_published_at),
  };
  return fields;
}

const std::vector<FieldSpec<AppConfig>>& app_config_fields() {
  using C = AppConfig;
  static const std::vector<FieldSpec<AppConfig>> fields = {
      field("theme", &C::theme),
      field("cookies", &C::cookies),
      field("active_user_hash", &C::active_user_hash),
      field("subscription_uuids", &C::subscription_uuids),
      field("active_subscription_uuid", &C::active_subscription_uuid),
      field("app_log_level", &C::app_log_level),
      field("log_level", &C::log_level),
      field("use_system_proxy", &C::use_system_proxy),
      field("proxy_url", &C::proxy_url),
      field("proxy_username", &C::proxy_username),
      field("proxy_password", &C::proxy_password),
      field("encrypted_dns_url", &C::encrypted_dns_url),
      field("base_api_url", &C::base_api_url),
      field("post_api_url", &C::post_api_url),
      field("image_cdn_url", &C::image_cdn_url),
      field("minimal_mode", &C::minimal_mode),
      field("no_image_mode", &C::no_image_mode),
      field("image_render_mode", &C::image_render_mode),
      field("sync_feed_to_favorite", &C::sync_feed_to_favorite),
      field("spoiler_hover_all", &C::spoiler_hover_all),
      field("mouse_back", &C::mouse_back),
      field("continue_browse", &C::continue_browse),
      field("show_recent_replies", &C::show_recent_replies),
      field("show_recent_replies_divider", &C::show_recent_replies_divider),
      field("classic_link_color", &C::classic_link_color),
      field("auto_trim", &C::auto_trim),
      field("search_extra_words", &C::search_extra_words),
      field("use_builtin_search_words", &C::use_builtin_search_words),
  };
  return fields;
}

base::Status read_into(CookieItem& out, const ConfigValue& v, KeyPath& path) {
  CookieItem item;
  if (auto st = read_record(item, v, path, cookie_fields(), "CookieItem"); !st) return st;
  out = std::move(item);
  return {};
}

base::Status read_into(AutoTrimPolicy& out, const ConfigValue& v, KeyPath& path) {
  AutoTrimPolicy policy;
  policy.keep_min_count = 1000;  // the table is present: its own missing-key default
  if (auto st = read_record(policy, v, path, auto_trim_fields(), "AutoTrimPolicy"); !st) return st;
  out = policy;
  return {};
}

}  // namespace

base::Result<AppConfig> read_app_config(const ConfigValue& root) {
  AppConfig config;
  config.theme = "textual-dark";
  config.app_log_level = default_log_level();
  config.log_level = default_log_level();
  config.mouse_back = true;
  config.show_recent_replies_divider = true;
  KeyPath path;
  if (auto st = read_record(config, root, path, app_config_fields(), "AppConfig"); !st) {
    return std::unexpected(std::move(st.error()));
  }
  return config;
}

std::vector<std::string> effective_search_words(const AppConfig& config) {
  if (config.search_extra_words.empty() || config.use_builtin_search_words) {
    return {BUILTIN_SEARCH_WORDS.begin(), BUILTIN_SEARCH_WORDS.end()};
  }
  return config.search_extra_words;
}

}  // namespace orvel::core
