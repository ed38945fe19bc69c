// The one rule set by which the engine reads its JSON files (meta.json,
// .managed.json, the footer record):
//   - a record is a JSON object; any other value is "invalid type: <found>,
//     expected <what>". Only the records whose format allows it (the file
//     footer, pre-tokenized text) may also come as an array of their members
//     in declaration order;
//   - keys are matched exactly; keys the record does not list are skipped
//     with their values; a listed key given twice is "duplicate field `k`";
//   - a missing required key is "missing field `k`";
//   - values of the wrong type or out of range name what was found and
//     what was expected.
// Every error carries the line and column of the offending value.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "search/common/json_read_error.h"

namespace sorvik {

std::unexpected<JsonReadError> json_error(std::string message, const orvel::base::JsonValue& at);

// Parses a whole text for a record reader: duplicate keys are left to the
// record (unlisted keys may repeat), nesting is bounded.
JsonRead<orvel::base::JsonValue> parse_json_for_records(std::string_view text);

// Which JSON values a record reader takes.
enum class RecordForm {
  Object,            // an object only
  ObjectOrSequence,  // an object, or an array of exactly its members in declaration order
};

// The listed members of one record, by key.
class JsonRecord {
 public:
  // keys: the record's keys in declaration order; expectation: "struct X".
  static JsonRead<JsonRecord> read(const orvel::base::JsonValue& value, std::string_view expectation,
                                   std::initializer_list<std::string_view> keys,
                                   RecordForm form = RecordForm::Object);

  // The member's value or nullptr when absent.
  const orvel::base::JsonValue* get(std::string_view key) const;
  // Absent or null.
  const orvel::base::JsonValue* get_non_null(std::string_view key) const;
  // "missing field `key`" when absent.
  JsonRead<const orvel::base::JsonValue*> require(std::string_view key) const;

 private:
  const orvel::base::JsonValue* whole_ = nullptr;
  std::vector<std::pair<std::string_view, const orvel::base::JsonValue*>> members_;
};

JsonRead<bool> json_bool(const orvel::base::JsonValue& v);
JsonRead<std::uint64_t> json_u64(const orvel::base::JsonValue& v);
JsonRead<std::uint32_t> json_u32(const orvel::base::JsonValue& v);
JsonRead<std::string> json_string(const orvel::base::JsonValue& v, std::string_view expectation = "a string");

// A name chosen from a fixed list, accepted as a string or as an object with
// one key naming it (whose value is null or {}): "unknown variant `x`,
// expected one of `a`, `b`"; another type: expected "string or map".
JsonRead<std::size_t> json_variant(const orvel::base::JsonValue& v,
                                   std::initializer_list<std::string_view> names);

}  // namespace sorvik
