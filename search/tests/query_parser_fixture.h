// A schema with one field of every kind, the parsers built over it, and
// short forms of the terms the parser's tests expect.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "search/src/query/query_parser.h"
#include "search/src/schema/schema.h"
#include "search/src/tokenizer/tokenizer_manager.h"

namespace sorvik::testing {

// Field numbers of query_parser_schema(), in order.
enum QpField : std::uint32_t {
  kTitle,      // text, "default", positions
  kFreqsBody,       // text, "default", frequencies only
  kN,          // i64 indexed
  kU,          // u64 indexed
  kF,          // f64 indexed
  kB,          // bool indexed
  kD,          // date indexed
  kIp,         // IP address indexed
  kBytes,      // bytes indexed
  kCat,        // facet
  kAttrs,      // JSON, "default", positions
  kStoredOnly, // text, stored, not indexed
  kFastN,      // i64 fast, not indexed
  kOdd,        // text with an unregistered tokenizer "nope"
  kRaw,        // text, "raw"
  kPlainJson,  // JSON, "default", frequencies only, expand dots
};

inline Schema query_parser_schema() {
  SchemaBuilder b;
  auto text = [](std::string tokenizer, RecordOption record) {
    TextOptions o;
    o.indexing = TextFieldIndexing{record, true, std::move(tokenizer)};
    return o;
  };
  NumericOptions indexed;
  indexed.indexed = true;
  b.add_field_entry({"title", FieldType::text(text("default", RecordOption::WithFreqsAndPositions))});
  b.add_field_entry({"body", FieldType::text(text("default", RecordOption::WithFreqs))});
  b.add_field_entry({"n", FieldType::i64(indexed)});
  b.add_field_entry({"u", FieldType::u64(indexed)});
  b.add_field_entry({"f", FieldType::f64(indexed)});
  b.add_field_entry({"b", FieldType::boolean(indexed)});
  DateOptions date;
  date.indexed = true;
  b.add_field_entry({"d", FieldType::date(date)});
  IpAddrOptions ip;
  ip.indexed = true;
  b.add_field_entry({"ip", FieldType::ip_addr(ip)});
  BytesOptions bytes;
  bytes.indexed = true;
  b.add_field_entry({"bytes", FieldType::bytes(bytes)});
  b.add_field_entry({"cat", FieldType::facet({})});
  JsonObjectOptions json;
  json.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  b.add_field_entry({"attrs", FieldType::json_object(json)});
  TextOptions stored;
  stored.stored = true;
  b.add_field_entry({"stored_only", FieldType::text(stored)});
  NumericOptions fast;
  fast.fast = true;
  b.add_field_entry({"fast_n", FieldType::i64(fast)});
  b.add_field_entry({"odd", FieldType::text(text("nope", RecordOption::WithFreqsAndPositions))});
  b.add_field_entry({"raw", FieldType::text(text("raw", RecordOption::WithFreqsAndPositions))});
  JsonObjectOptions plain_json;
  plain_json.indexing = TextFieldIndexing{RecordOption::WithFreqs, true, "default"};
  plain_json.expand_dots_enabled = true;
  b.add_field_entry({"plain_json", FieldType::json_object(plain_json)});
  return std::move(b).build();
}

inline QueryParser query_parser(std::vector<std::uint32_t> default_fields = {kTitle}) {
  std::vector<Field> fields;
  for (const auto f : default_fields) fields.push_back(Field{f});
  return QueryParser(query_parser_schema(), std::move(fields), TokenizerManager::with_defaults());
}

// "Term(field=0, type=Str, \"a\")" and friends.
inline std::string str_term(std::uint32_t field, std::string_view text) {
  return "Term(field=" + std::to_string(field) + ", type=Str, \"" + std::string(text) + "\")";
}
inline std::string typed_term(std::uint32_t field, std::string_view type, std::string_view value) {
  return "Term(field=" + std::to_string(field) + ", type=" + std::string(type) + ", " + std::string(value) + ")";
}

}  // namespace sorvik::testing
