/*
 * Reads the merged value tree into an AppConfig. read_app_config seeds the defaults, then
 * read_record walks the field specs that field_specs builds once per record type from its
 * config_fields table. Each spec calls the read_into overload for its member's type: string,
 * boolean, range-checked integers, sequences, or nested records, which recurse into read_record.
 * KeyPath follows the walk, so an error names the key and source but hides values under any
 * credential key. Reading stops at the first error, leaving the target unchanged for nested
 * records and sequences.
 */
#include "core/src/config/config_read.h"

#include <charconv>
#include <functional>
#include <limits>

#include "core/src/config/config_fields.h"

namespace orvel::core {
namespace {

using Kind = ConfigValue::Kind;

// Where a reading is in the tree, and whether any key on the way is a
// credential: the values below such a key never go into an error text
// (which reaches the front end and may be logged).
class KeyPath {
 public:
  void push(std::string part, bool secret = false) { parts_.push_back({std::move(part), secret}); }
  void pop() { parts_.pop_back(); }
  // Any secret part hides everything below it. cookies.0.user_hash is hidden because cookies is
  // secret, although user_hash itself is not.
  bool names_secret() const {
    for (const auto& p : parts_) {
      if (p.secret) return true;
    }
    return false;
  }
  // Parts joined with dots, e.g. "cookies.0.cookie_value"; the root is empty.
  std::string text() const {
    std::string out;
    for (const auto& p : parts_) {
      if (!out.empty()) out += '.';
      out += p.key;
    }
    return out;
  }

 private:
  struct Part {
    std::string key;
    bool secret;
  };
  std::vector<Part> parts_;
};

// Includes the value itself, so invalid_type uses it only when no key on the path is secret.
std::string describe(const ConfigValue& v) {
  switch (v.kind) {
    case Kind::kString: return "string \"" + v.text + "\"";
    case Kind::kBool: return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
    case Kind::kInt: return "integer `" + std::to_string(v.integer) + "`";
    case Kind::kFloat: {
      char buf[64];
      // to_chars gives the shortest text that reads back to the same double, which fits easily in
      // 64 bytes.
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
  // E.g. "invalid type: integer `5`, expected a string for key `theme` in TOML file …". The key
  // part is left out at the root and the source part when it is empty.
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

base::Status read_into(std::string& out, const ConfigValue& v, KeyPath& path) {
  if (v.kind != Kind::kString) return invalid_type(v, "a string", path);
  out = v.text;
  return {};
}

base::Status read_into(bool& out, const ConfigValue& v, KeyPath& path) {
  if (v.kind != Kind::kBool) return invalid_type(v, "a boolean", path);
  out = v.boolean;
  return {};
}

template <typename Int>
base::Status read_int(Int& out, const ConfigValue& v, const KeyPath& path, std::string_view name) {
  if (v.kind != Kind::kInt) return invalid_type(v, name, path);
  // 3000000000 for an i32 member fails here as an invalid value, not an invalid type.
  if (v.integer < std::numeric_limits<Int>::min() || v.integer > std::numeric_limits<Int>::max()) {
    // A secret key's number is not shown either.
    const std::string found = path.names_secret() ? "integer" : "integer `" + std::to_string(v.integer) + "`";
    return config_error("invalid value: " + found + ", expected " + std::string(name), path, v);
  }
  out = static_cast<Int>(v.integer);
  return {};
}
base::Status read_into(std::int64_t& out, const ConfigValue& v, KeyPath& path) {
  return read_int(out, v, path, "i64");
}
base::Status read_into(std::int32_t& out, const ConfigValue& v, KeyPath& path) {
  return read_int(out, v, path, "i32");
}

template <config_fields::IsRecord Rec>
base::Status read_into(Rec& out, const ConfigValue& v, KeyPath& path);

template <typename T>
base::Status read_into(std::vector<T>& out, const ConfigValue& v, KeyPath& path) {
  if (v.kind != Kind::kArray) return invalid_type(v, "a sequence", path);
  // Items are read into a copy, so out keeps its old contents when any item fails.
  std::vector<T> items;
  items.reserve(v.array.size());
  for (std::size_t i = 0; i < v.array.size(); ++i) {
    path.push(std::to_string(i));
    // For a record element, read_into replaces this with missing_key_defaults before reading.
    T item{};
    if (auto st = read_into(item, v.array[i], path); !st) return st;
    path.pop();
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

// One member of a record as the reader walks it, made from the record's
// field table.
template <typename Rec>
struct FieldSpec {
  std::string_view key;
  bool required;
  bool secret;
  std::function<base::Status(Rec&, const ConfigValue&, KeyPath&)> read;
};

template <typename Rec>
const std::vector<FieldSpec<Rec>>& field_specs() {
  // Built once per record type. Each reader captures its member pointer, and overload resolution
  // on the member's type picks the read_into to call.
  static const std::vector<FieldSpec<Rec>> specs = [] {
    std::vector<FieldSpec<Rec>> out;
    config_fields::for_each_field(config_fields::Table<Rec>::fields, [&](const auto& f) {
      out.push_back({f.key, f.required, f.secret, [member = f.member](Rec& r, const ConfigValue& v, KeyPath& path) {
                       return read_into(r.*member, v, path);
                     }});
    });
    return out;
  }();
  return specs;
}

// Reads a record from a table (by key) or an array (by position); `rec`
// arrives holding the missing-key defaults.
template <typename Rec>
base::Status read_record(Rec& rec, const ConfigValue& v, KeyPath& path) {
  const auto& fields = field_specs<Rec>();
  const std::string expected = "struct " + std::string(config_fields::Table<Rec>::name);
  if (v.kind == Kind::kTable) {
    // Only keys in the field table are looked up; any other key in the table is ignored. A missing
    // optional field keeps the value rec arrived with.
    for (const auto& f : fields) {
      const ConfigValue* value = v.find(f.key);
      if (value == nullptr) {
        if (f.required) {
          return config_error("missing field `" + std::string(f.key) + "`", path, v);
        }
        continue;
      }
      path.push(std::string(f.key), f.secret);
      if (auto st = f.read(rec, *value, path); !st) return st;
      path.pop();
    }
    return {};
  }
  if (v.kind == Kind::kArray) {
    // One more than the index of the last required field. CookieItem must have exactly 2 elements,
    // while AutoTrimPolicy, with none required, takes 0 to 6 and keeps defaults for the rest.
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
      // By position the key is not in the path, but the secret still holds.
      path.push(std::to_string(i), fields[i].secret);
      if (auto st = fields[i].read(rec, v.array[i], path); !st) return st;
      path.pop();
    }
    return {};
  }
  // A scalar where a record belongs, e.g. theme = 1 at the root, fails as "expected struct
  // AppConfig".
  return invalid_type(v, expected, path);
}

// The missing-key defaults of a record present in a file.
template <typename Rec>
Rec missing_key_defaults() {
  return Rec{};
}
template <>
AutoTrimPolicy missing_key_defaults<AutoTrimPolicy>() {
  AutoTrimPolicy policy;
  // Differs from AutoTrimPolicy's own default only when an auto_trim value is present in a layer.
  policy.keep_min_count = 1000;  // the table is present: its own missing-key default
  return policy;
}

template <config_fields::IsRecord Rec>
base::Status read_into(Rec& out, const ConfigValue& v, KeyPath& path) {
  // Read into a fresh record so out is replaced only when every field succeeds.
  Rec rec = missing_key_defaults<Rec>();
  if (auto st = read_record(rec, v, path); !st) return st;
  out = std::move(rec);
  return {};
}

}  // namespace

base::Result<AppConfig> read_app_config(const ConfigValue& root) {
  // These defaults cover keys absent from every layer; read_record overwrites only those present.
  AppConfig config;
  config.theme = "textual-dark";
  config.app_log_level = default_log_level();
  config.log_level = default_log_level();
  config.mouse_back = true;
  config.show_recent_replies_divider = true;
  KeyPath path;
  if (auto st = read_record(config, root, path); !st) {
    return std::unexpected(std::move(st.error()));
  }
  return config;
}

std::vector<std::string> effective_search_words(const AppConfig& config) {
  // Extra words replace the built-in list only when some are given and use_builtin_search_words is
  // false. With ["x"] and false the result is ["x"], while with no extra words it is always the
  // built-in list.
  if (config.search_extra_words.empty() || config.use_builtin_search_words) {
    return {BUILTIN_SEARCH_WORDS.begin(), BUILTIN_SEARCH_WORDS.end()};
  }
  return config.search_extra_words;
}

}  // namespace orvel::core
