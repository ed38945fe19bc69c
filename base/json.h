// Strict JSON reader and exact JSON writers.
//
// The reader accepts exactly RFC 8259 JSON in UTF-8: one value with only
// JSON white space (space, tab, LF, CR) around it. It keeps the three number
// kinds apart (an unsigned integer, a negative integer, anything else as a
// double), preserves the order of object members, refuses duplicate keys by
// default and bounds nesting depth. Errors carry a message and the position
// of the offending byte: line and column, both 1-based, the column counted
// in bytes from the start of the line.
//
// The writers never reorder members (except the event-line form, which
// sorts them as the front-end protocol requires) and escape strings the one
// way the system uses everywhere: `"` and `\` with a backslash; \b \f \n \r \t
// for those controls; every other byte below 0x20 as \u00xx (lower-case
// hex); all else, non-ASCII included, as raw UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvel::base {

class JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonMember = std::pair<std::string, JsonValue>;
using JsonObject = std::vector<JsonMember>;

enum class JsonType { kNull, kBool, kU64, kI64, kF64, kString, kArray, kObject };

struct JsonPos {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  friend bool operator==(const JsonPos&, const JsonPos&) = default;
};

class JsonValue {
 public:
  JsonValue() : v_(nullptr) {}
  JsonValue(std::nullptr_t) : v_(nullptr) {}
  JsonValue(bool b) : v_(b) {}
  JsonValue(std::uint64_t u) : v_(u) {}
  // Non-negative signed values are stored as U64 so that equal numbers
  // compare equal whichever way they were built.
  JsonValue(std::int64_t i) {
    if (i >= 0) v_ = static_cast<std::uint64_t>(i); else v_ = i;
  }
  JsonValue(int i) : JsonValue(static_cast<std::int64_t>(i)) {}
  JsonValue(unsigned u) : v_(static_cast<std::uint64_t>(u)) {}
  JsonValue(double d) : v_(d) {}
  JsonValue(std::string s) : v_(std::move(s)) {}
  JsonValue(std::string_view s) : v_(std::string(s)) {}
  JsonValue(const char* s) : v_(std::string(s)) {}
  JsonValue(JsonArray a) : v_(std::move(a)) {}
  JsonValue(JsonObject o) : v_(std::move(o)) {}

  JsonType type() const { return static_cast<JsonType>(v_.index()); }
  bool is_null() const { return type() == JsonType::kNull; }
  bool is_bool() const { return type() == JsonType::kBool; }
  bool is_u64() const { return type() == JsonType::kU64; }
  bool is_i64() const { return type() == JsonType::kI64; }
  bool is_f64() const { return type() == JsonType::kF64; }
  bool is_number() const { return is_u64() || is_i64() || is_f64(); }
  bool is_string() const { return type() == JsonType::kString; }
  bool is_array() const { return type() == JsonType::kArray; }
  bool is_object() const { return type() == JsonType::kObject; }

  // Requires the matching type.
  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const JsonArray& as_array() const { return std::get<JsonArray>(v_); }
  JsonArray& as_array() { return std::get<JsonArray>(v_); }
  const JsonObject& as_object() const { return std::get<JsonObject>(v_); }
  JsonObject& as_object() { return std::get<JsonObject>(v_); }

  // First member with that key, or nullptr (also when not an object).
  const JsonValue* find(std::string_view key) const;

  // Where the value started in the parsed text (0:0 for built values).
  JsonPos pos() const { return pos_; }
  void set_pos(JsonPos p) { pos_ = p; }

  // How the value is named in "invalid type" messages, e.g.
  // `integer `5``, `string "a"`, `boolean `true``, `null`, `a sequence`, `a map`.
  std::string describe() const;

  friend bool operator==(const JsonValue& a, const JsonValue& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, JsonArray,
               JsonObject>
      v_;
  JsonPos pos_;
};

struct JsonError {
  std::string message;
  JsonPos pos;
  // message + " at line L column C"
  std::string to_string() const;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

struct JsonParseOptions {
  std::size_t max_depth = 128;       // arrays and objects nested deeper fail
  bool reject_duplicate_keys = true;  // "duplicate field `k`"
};

// Parses exactly one value; only white space may follow it.
std::expected<JsonValue, JsonError> parse_json(std::string_view text,
                                               const JsonParseOptions& options = {});

// Parses one value at the start of text (leading white space allowed) and
// stops after it; *consumed receives the number of bytes read.
std::expected<JsonValue, JsonError> parse_json_prefix(std::string_view text, std::size_t* consumed,
                                                      const JsonParseOptions& options = {});

// Writers.
void append_json_string(std::string& out, std::string_view s);
void append_json_number(std::string& out, double d);  // shortest form, ".0" for integral values
void append_json_compact(std::string& out, const JsonValue& v);
std::string to_json_compact(const JsonValue& v);
// Two-space indentation, "key": value, empty containers as [] and {}; no
// trailing line feed.
std::string to_json_pretty(const JsonValue& v);

// The front end's event line (without the line feed): {"event":NAME then the
// payload's members in ascending byte order of their keys, nested objects
// sorted the same way. The line is always valid UTF-8: bytes that are not
// become U+FFFD. The payload must be null or an object; anything else
// fails with "can only flatten structs and maps (got <kind>)".
std::expected<std::string, std::string> event_line(std::string_view event,
                                                   const JsonValue& payload);

}  // namespace orvel::base
