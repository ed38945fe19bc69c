// The byte form of one stored document, as kept in the document store.
//
//   document := count:VInt (field:u32 LE value){count}
//   value    := 0  len:VInt UTF-8            text
//             | 1  u64 LE                    | 2  i64 LE
//             | 3  len:VInt encoded facet    | 4  len:VInt bytes
//             | 5  i64 LE date: nanoseconds (store version 2), microseconds (version 1)
//             | 6  u64 LE f64 image: sign clear -> bits | 2^63, sign set -> ~bits
//             | 7 0 len:VInt JSON text       pre-tokenized text
//             | 8  one JSON object, no length (read only, never written)
//             | 9  0 or 1                    bool
//             | 10 16 bytes IPv6, network order
//             | 11                           null
//             | 12 n:VInt value{n}           array
//             | 13 2m:VInt (text_value value){m}   object: key, then value
//
// Only the values of stored fields are written, in the document's order. A
// pre-tokenized text at the top level is written as its plain text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "search/common/io_error.h"
#include "search/src/error.h"
#include "search/src/schema/document.h"

namespace sorvik {

class Schema;

// Doc store versions: 1 kept dates in microseconds, 2 in nanoseconds.
inline constexpr std::uint32_t kDocStoreVersion = 2;
// Arrays and objects nested deeper than this are refused when writing and
// when reading.
inline constexpr std::size_t kMaxStoredValueDepth = 256;

// Value kinds as decoding errors name them.
enum class StoredValueType : std::uint8_t {
  Null, String, U64, I64, F64, DateTime, Facet, Bytes, IpAddr, Bool, PreTokStr, Array, Object, JSONObject,
};
std::string_view stored_value_type_name(StoredValueType type);

struct DocumentDeserializeError {
  enum class Kind : std::uint8_t { UnsupportedType, TypeMismatch, CorruptedValue, Custom, UnsupportedVersion };
  Kind kind = Kind::Custom;
  StoredValueType expected = StoredValueType::Null;  // TypeMismatch; UnsupportedType uses it too
  StoredValueType actual = StoredValueType::Null;
  std::optional<IoError> io_error;                   // CorruptedValue
  std::string text;                                  // Custom
  std::uint32_t version = 0;                         // UnsupportedVersion
  std::uint32_t max_version = 0;

  static DocumentDeserializeError corrupted(IoError e);
  static DocumentDeserializeError type_mismatch(StoredValueType expected, StoredValueType actual);
  static DocumentDeserializeError custom(std::string text);

  std::string display() const;
  std::string debug() const;
  // The engine's DeserializeError carrying both texts.
  EngineError to_engine_error() const { return EngineError(DeserializeError{display(), debug()}); }
};

// Appends the document's stored values.
// requires: every field of the document belongs to the schema.
std::expected<void, IoError> serialize_document(const DefaultDocument& doc, const Schema& schema,
                                                std::vector<std::uint8_t>& out);
// Appends one value (code and payload), containers recursively. Nesting
// deeper than kMaxStoredValueDepth answers InvalidInput and appends nothing.
std::expected<void, IoError> serialize_value(const ValueRef& value, std::vector<std::uint8_t>& out);

std::expected<DefaultDocument, DocumentDeserializeError> deserialize_document(std::span<const std::uint8_t> bytes,
                                                                              std::uint32_t doc_store_version);
// Reads one value off the front of *bytes.
std::expected<OwnedValue, DocumentDeserializeError> deserialize_value(std::span<const std::uint8_t>* bytes,
                                                                      std::uint32_t doc_store_version);

}  // namespace sorvik
