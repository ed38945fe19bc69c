/*
 * Implements the record rules: parsing text with record options, collecting a record's listed
 * members, typed value readers, and error texts carrying a position. A JsonRecord stores pointers
 * into the parsed JsonValue, so that value must outlive the record and every pointer that get or
 * require returns. Every error passes through json_error, which takes its line and column from the
 * value at fault. For a missing field, that value is the whole record.
 */
#include "search/common/json_record.h"

namespace sorvik {

using orvel::base::JsonValue;

std::string JsonReadError::to_string() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The message is written as a JSON string literal, escaped by append_json_string.
std::string JsonReadError::debug() const {
  std::string out = "Error(";
  orvel::base::append_json_string(out, message);
  out += ", line: " + std::to_string(line) + ", column: " + std::to_string(column) + ")";
  return out;
}

std::unexpected<JsonReadError> json_error(std::string message, const JsonValue& at) {
  return std::unexpected(JsonReadError{std::move(message), at.pos().line, at.pos().column});
}

// Duplicate keys are allowed through because JsonRecord::read rejects repeats only for listed
// keys. A parse failure keeps the parser's own message and position.
JsonRead<JsonValue> parse_json_for_records(std::string_view text) {
  orvel::base::JsonParseOptions options;
  options.reject_duplicate_keys = false;
  options.max_depth = 64;
  auto parsed = orvel::base::parse_json(text, options);
  if (!parsed) return std::unexpected(JsonReadError{parsed.error().message, parsed.error().pos.line, parsed.error().pos.column});
  return std::move(*parsed);
}

namespace {
std::string invalid_type(const JsonValue& v, std::string_view expected) {
  return "invalid type: " + v.describe() + ", expected " + std::string(expected);
}
}  // namespace

JsonRead<JsonRecord> JsonRecord::read(const JsonValue& value, std::string_view expectation,
                                      std::initializer_list<std::string_view> keys, RecordForm form) {
  JsonRecord rec;
  rec.whole_ = &value;
  // With RecordForm::Object an array falls through to the invalid-type error below.
  if (value.is_array() && form == RecordForm::ObjectOrSequence) {
    const auto& arr = value.as_array();
    // Example: keys {a, b, c} and a two-element array give "invalid length 2, expected struct X
    // with 3 elements", with "element" singular for one key.
    if (arr.size() < keys.size()) {
      return json_error("invalid length " + std::to_string(arr.size()) + ", expected " +
                            std::string(expectation) + " with " + std::to_string(keys.size()) +
                            (keys.size() == 1 ? " element" : " elements"),
                        value);
    }
    if (arr.size() > keys.size()) {
      return json_error("invalid length " + std::to_string(arr.size()) + ", expected fewer elements in array",
                        value);
    }
    // The length now equals the key count, so each key takes the array entry at its position.
    std::size_t i = 0;
    for (std::string_view k : keys) rec.members_.emplace_back(k, &arr[i++]);
    return rec;
  }
  if (!value.is_object()) return json_error(invalid_type(value, expectation), value);
  // members_ follows the object's member order. A repeated listed key is found by get among the
  // members already taken and reported at the second occurrence.
  for (const auto& [key, member] : value.as_object()) {
    for (std::string_view k : keys) {
      if (k != key) continue;
      if (rec.get(k) != nullptr) return json_error("duplicate field `" + key + "`", member);
      rec.members_.emplace_back(k, &member);
      break;
    }
  }
  return rec;
}

const JsonValue* JsonRecord::get(std::string_view key) const {
  for (const auto& [k, v] : members_) {
    if (k == key) return v;
  }
  return nullptr;
}

// An explicit null counts as absent, so optional members may be written as null.
const JsonValue* JsonRecord::get_non_null(std::string_view key) const {
  const JsonValue* v = get(key);
  return v && !v->is_null() ? v : nullptr;
}

JsonRead<const JsonValue*> JsonRecord::require(std::string_view key) const {
  const JsonValue* v = get(key);
  // The member is absent, so the error points at the whole record.
  if (!v) return json_error("missing field `" + std::string(key) + "`", *whole_);
  return v;
}

JsonRead<bool> json_bool(const JsonValue& v) {
  if (!v.is_bool()) return json_error(invalid_type(v, "a boolean"), v);
  return v.as_bool();
}

// A value held as i64 but not u64 is "invalid value". Every other non-u64 value is "invalid type".
JsonRead<std::uint64_t> json_u64(const JsonValue& v) {
  if (v.is_u64()) return v.as_u64();
  if (v.is_i64()) return json_error("invalid value: " + v.describe() + ", expected u64", v);
  return json_error(invalid_type(v, "u64"), v);
}

JsonRead<std::uint32_t> json_u32(const JsonValue& v) {
  if (v.is_u64()) {
    // Example: 4294967295 is accepted, while 4294967296 is rejected as an invalid value.
    if (v.as_u64() > 0xFFFFFFFFu) return json_error("invalid value: " + v.describe() + ", expected u32", v);
    return static_cast<std::uint32_t>(v.as_u64());
  }
  if (v.is_i64()) return json_error("invalid value: " + v.describe() + ", expected u32", v);
  return json_error(invalid_type(v, "u32"), v);
}

JsonRead<std::string> json_string(const JsonValue& v, std::string_view expectation) {
  if (!v.is_string()) return json_error(invalid_type(v, expectation), v);
  return v.as_string();
}

// Returns the name's index in names. Example: with names {a, b}, "b", {"b": null} and {"b": {}}
// all give 1, while {"b": 1} is an invalid type reported at the inner value.
JsonRead<std::size_t> json_variant(const JsonValue& v, std::initializer_list<std::string_view> names) {
  const JsonValue* name_holder = &v;
  std::string_view name;
  if (v.is_string()) {
    name = v.as_string();
  } else if (v.is_object()) {
    const auto& obj = v.as_object();
    // An empty object fails here too, as does an object with two or more keys.
    if (obj.size() != 1) {
      return json_error("invalid value: " + v.describe() + ", expected map with a single key", v);
    }
    name = obj.front().first;
    const JsonValue& inner = obj.front().second;
    if (!inner.is_null() && !(inner.is_object() && inner.as_object().empty())) {
      return json_error(invalid_type(inner, "unit variant"), inner);
    }
  } else {
    return json_error(invalid_type(v, "string or map"), v);
  }
  std::size_t i = 0;
  for (std::string_view n : names) {
    if (n == name) return i;
    ++i;
  }
  // Example: "unknown variant `c`, expected one of `a`, `b`", reported at the whole value.
  std::string msg = "unknown variant `" + std::string(name) + "`, expected one of ";
  bool first = true;
  for (std::string_view n : names) {
    if (!first) msg += ", ";
    first = false;
    msg.push_back('`');
    msg.append(n);
    msg.push_back('`');
  }
  return json_error(std::move(msg), *name_holder);
}

}  // namespace sorvik
