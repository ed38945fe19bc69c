// The JSON form of the schema inside meta.json.
//
//   schema      := [ field_entry, ... ]            in Field order
//   field_entry := {"name": s, "type": tag, "options": {...}}
//   tag         := "text" | "u64" | "i64" | "f64" | "bool" | "date"
//                | "facet" | "bytes" | "json_object" | "ip_addr"
//
// Options objects by kind, keys in written order ("?" written only when
// set: indexing of text when indexed, coerce when true):
//   text        indexing?, stored, fast, coerce?
//   u64 i64 f64 bool   indexed, fieldnorms, fast, stored, coerce?
//   date        indexed, fieldnorms, fast, stored, precision
//   facet       stored
//   bytes       indexed, fieldnorms, fast, stored
//   json_object stored, indexing (null when not indexed), fast, expand_dots_enabled
//   ip_addr     fast, stored, indexed, fieldnorms
//   indexing    {"record": "basic"|"freq"|"position", "fieldnorms": b, "tokenizer": s}
//   fast (text, json_object)  true | false | {"with_tokenizer": s}
#pragma once

#include "base/json.h"
#include "search/common/json_record.h"
#include "search/src/schema/schema.h"

namespace sorvik {

orvel::base::JsonValue field_entry_to_json(const FieldEntry& entry);
orvel::base::JsonValue schema_to_json(const Schema& schema);

JsonRead<FieldEntry> field_entry_from_json(const orvel::base::JsonValue& value);
// Refuses a schema that names one field twice.
JsonRead<Schema> schema_from_json(const orvel::base::JsonValue& value);

}  // namespace sorvik
