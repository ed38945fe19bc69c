/*
 * Encodes stored documents to bytes and decodes them back. A document is a vint count of stored
 * fields, and each field is a 4-byte little-endian field id followed by one tagged value. A value
 * opens with a code byte, followed by its payload: vint-length text or bytes, 8 little-endian
 * bytes for numbers and dates, one byte for a bool, 16 for an address, or nested values for arrays
 * and objects. Writing and reading both stop at kMaxStoredValueDepth levels of nesting, so
 * anything stored can be read back. The reader consumes from a span the caller owns, leaving that
 * span pointing past what was read.
 */
#include "search/src/schema/doc_binary.h"

#include <algorithm>
#include <cstring>

#include "base/json.h"
#include "base/text.h"
#include "search/common/coding.h"
#include "search/common/debug_text.h"
#include "search/common/vint.h"
#include "search/src/schema/schema.h"

namespace sorvik {

namespace {

// The byte that opens every encoded value. The reader refuses any code above kObject, and these
// numbers are the stored format, so none may be renumbered.
enum Code : std::uint8_t {
  kText = 0, kU64 = 1, kI64 = 2, kFacet = 3, kBytes = 4, kDate = 5, kF64 = 6, kExtended = 7,
  kJsonObject = 8, kBool = 9, kIpAddr = 10, kNull = 11, kArray = 12, kObject = 13,
};
// The only sub-code accepted after kExtended.
constexpr std::uint8_t kExtPreTokenized = 0;

using Error = DocumentDeserializeError;

// Writes the code, a vint length, then the raw bytes. For example, "ab" under kText becomes code
// 0, length 2, then the two bytes.
void put_text(std::vector<std::uint8_t>& out, std::uint8_t code, std::span<const std::uint8_t> bytes) {
  out.push_back(code);
  vint_encode_u64(bytes.size(), out);
  out.insert(out.end(), bytes.begin(), bytes.end());
}
// Views the string's bytes without copying them, so the span is valid only while s lives.
std::span<const std::uint8_t> as_span(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

IoError nested_too_deep() { return IoError(IoErrorKind::InvalidInput, "stored values nested too deep"); }

IoError count_mismatch(std::size_t expected, std::size_t got) {
  return IoError(IoErrorKind::Other, "Unexpected number of entries written to serializer, expected " +
                                         std::to_string(expected) + " entries, got " + std::to_string(got) +
                                         " entries");
}

// Wraps an IoError as a CorruptedValue error, already inside std::unexpected, ready to return.
std::unexpected<Error> corrupted(IoErrorKind kind, std::string text) {
  return std::unexpected(Error::corrupted(IoError(kind, std::move(text))));
}
std::unexpected<Error> eof() { return corrupted(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"); }

// The array is indexed with no bounds check. Callers pass only codes already checked to be at most
// kObject, and its order follows Code.
StoredValueType type_of_code(std::uint8_t code) {
  static constexpr StoredValueType kTypes[] = {
      StoredValueType::String, StoredValueType::U64,  StoredValueType::I64,       StoredValueType::Facet,
      StoredValueType::Bytes,  StoredValueType::DateTime, StoredValueType::F64,   StoredValueType::PreTokStr,
      StoredValueType::JSONObject, StoredValueType::Bool, StoredValueType::IpAddr, StoredValueType::Null,
      StoredValueType::Array,  StoredValueType::Object,
  };
  return kTypes[code];
}

// Each read narrows *bytes_ from the front, so the caller's span shows how much has been consumed.
// version_ affects only dates.
class Reader {
 public:
  Reader(std::span<const std::uint8_t>* bytes, std::uint32_t version) : bytes_(bytes), version_(version) {}

  std::expected<OwnedValue, Error> value(std::size_t depth) {
    auto code = byte();
    if (!code) return std::unexpected(code.error());
    if (*code > kObject) {
      return corrupted(IoErrorKind::InvalidData, "No field type is associated with code " + std::to_string(*code));
    }
    return payload(*code, depth);
  }

  std::expected<std::uint8_t, Error> byte() {
    // Reading from empty input is reported as a damaged value, not as an end of input.
    if (bytes_->empty()) return eof();
    const std::uint8_t b = (*bytes_)[0];
    *bytes_ = bytes_->subspan(1);
    return b;
  }

  std::expected<std::span<const std::uint8_t>, Error> take(std::size_t n) {
    if (bytes_->size() < n) return eof();
    // Returns a view into the caller's buffer, not a copy.
    const auto out = bytes_->first(n);
    *bytes_ = bytes_->subspan(n);
    return out;
  }

  std::expected<std::uint64_t, Error> vint() {
    auto v = vint_read_u64(bytes_);
    if (!v) return std::unexpected(Error::corrupted(v.error()));
    return *v;
  }

  std::expected<std::uint64_t, Error> le64() {
    auto b = take(8);
    if (!b) return std::unexpected(b.error());
    return read_u64_le(b->data());
  }

  // A length-prefixed string. A length beyond the remaining bytes is a
  // damaged document, never a shorter text.
  std::expected<std::string, Error> text() {
    auto len = vint();
    if (!len) return std::unexpected(len.error());
    // The clamp keeps a 64-bit length from being cut short on a narrower size_t. Too long a length
    // then fails in take: a length of 10 with 4 bytes left gives eof.
    auto b = take(static_cast<std::size_t>(std::min<std::uint64_t>(*len, SIZE_MAX)));
    if (!b) return std::unexpected(b.error());
    std::string s(reinterpret_cast<const char*>(b->data()), b->size());
    // Text is checked for UTF-8, whereas kBytes payloads are taken raw.
    if (!orvel::base::is_valid_utf8(s)) {
      return corrupted(IoErrorKind::InvalidData, "stream did not contain valid UTF-8");
    }
    return s;
  }

 private:
  std::expected<OwnedValue, Error> payload(std::uint8_t code, std::size_t depth) {
    switch (code) {
      case kText: {
        auto s = text();
        if (!s) return std::unexpected(s.error());
        return OwnedValue(std::move(*s));
      }
      case kFacet: {
        auto s = text();
        if (!s) return std::unexpected(s.error());
        return OwnedValue(Facet::from_encoded(std::move(*s)));
      }
      case kBytes: {
        auto len = vint();
        if (!len) return std::unexpected(len.error());
        auto b = take(static_cast<std::size_t>(std::min<std::uint64_t>(*len, SIZE_MAX)));
        if (!b) return std::unexpected(b.error());
        return OwnedValue(OwnedValue::Bytes(b->begin(), b->end()));
      }
      case kU64:
      case kI64:
      case kDate:
      case kF64: {
        auto v = le64();
        if (!v) return std::unexpected(v.error());
        // The same 8 bytes are read per code: unchanged for u64, as two's complement for i64, and
        // through u64_to_f64 for f64, the inverse of what serialization writes.
        if (code == kU64) return OwnedValue(*v);
        if (code == kI64) return OwnedValue(static_cast<std::int64_t>(*v));
        if (code == kF64) return OwnedValue(u64_to_f64(*v));
        std::int64_t nanos = static_cast<std::int64_t>(*v);
        // Under doc store version 1 the stored count is multiplied by 1000. For example, 5 becomes
        // 5000, and an overflow saturates at INT64_MIN or INT64_MAX according to sign.
        if (version_ == 1 && __builtin_mul_overflow(nanos, std::int64_t{1000}, &nanos)) {
          nanos = static_cast<std::int64_t>(*v) < 0 ? INT64_MIN : INT64_MAX;
        }
        return OwnedValue(DateTime{nanos});
      }
      case kExtended: {
        auto ext = byte();
        if (!ext) return std::unexpected(ext.error());
        if (*ext != kExtPreTokenized) {
          return corrupted(IoErrorKind::InvalidData,
                           "No extended field type is associated with code " + std::to_string(*ext));
        }
        auto s = text();
        if (!s) return std::unexpected(s.error());
        // The pre-tokenized value is JSON inside a length-prefixed string. A parse failure gives
        // the fixed kPreTokenizedParseFailed message rather than the parser's own.
        auto parsed = pre_tokenized_from_json(*s);
        if (!parsed) return corrupted(IoErrorKind::Other, std::string(kPreTokenizedParseFailed));
        return OwnedValue(std::move(*parsed));
      }
      // This payload has no length prefix, so its end is found by parsing.
      case kJsonObject: return json_object();
      case kBool: {
        auto b = byte();
        if (!b) return std::unexpected(b.error());
        // Only 0 and 1 are accepted, so any other byte marks the data as damaged.
        if (*b > 1) return corrupted(IoErrorKind::InvalidData, "invalid bool value on deserialization, data corrupted");
        return OwnedValue(*b == 1);
      }
      case kIpAddr: {
        auto b = take(16);
        if (!b) return std::unexpected(b.error());
        // Stored as a little-endian 128-bit number: the octets come reversed.
        Ipv6Addr ip;
        // Reversing the 16 bytes undoes the little-endian write in serialize_nested.
        std::reverse_copy(b->data(), b->data() + 16, ip.begin());
        return OwnedValue(ip);
      }
      case kNull: return OwnedValue();
      case kArray:
      case kObject: {
        // The check comes before the count is read. Depth starts at 0 at the top level, so at most
        // kMaxStoredValueDepth container levels can be read.
        if (depth >= kMaxStoredValueDepth) {
          return corrupted(IoErrorKind::InvalidData, "stored values nested too deep");
        }
        auto count = vint();
        if (!count) return std::unexpected(count.error());
        // Every value takes at least one byte, so the loops end with the
        // input whatever the count claims; nothing is reserved from it.
        if (code == kArray) {
          OwnedValue::Array out;
          for (std::uint64_t i = 0; i < *count; ++i) {
            auto e = value(depth + 1);
            if (!e) return std::unexpected(e.error());
            out.push_back(std::move(*e));
          }
          return OwnedValue(std::move(out));
        }
        // The count covers keys and values together, so it must be even. A count of 4 means two
        // entries.
        if (*count % 2 != 0) {
          return corrupted(IoErrorKind::InvalidData, "object with an odd number of keys and values");
        }
        OwnedValue::Object out;
        for (std::uint64_t i = 0; i < *count; i += 2) {
          auto key_code = byte();
          if (!key_code) return std::unexpected(key_code.error());
          // An unknown code counts as damage. A known code that is not text is a TypeMismatch
          // naming the type found.
          if (*key_code > kObject) {
            return corrupted(IoErrorKind::InvalidData,
                             "No field type is associated with code " + std::to_string(*key_code));
          }
          if (*key_code != kText) {
            return std::unexpected(Error::type_mismatch(StoredValueType::String, type_of_code(*key_code)));
          }
          auto key = text();
          if (!key) return std::unexpected(key.error());
          auto v = value(depth + 1);
          if (!v) return std::unexpected(v.error());
          // Entries are appended in stored order.
          out.emplace_back(std::move(*key), std::move(*v));
        }
        return OwnedValue(std::move(out));
      }
      default: break;
    }
    // value() refuses codes above kObject, and every code up to kObject has a case above, so calls
    // from value() never reach this line.
    return corrupted(IoErrorKind::InvalidData, "No field type is associated with code " + std::to_string(code));
  }

  std::expected<OwnedValue, Error> json_object() {
    // The remaining input may hold more values after the object, so the parser reports through
    // consumed where the object ended.
    const std::string_view text(reinterpret_cast<const char*>(bytes_->data()), bytes_->size());
    std::size_t consumed = 0;
    auto parsed = orvel::base::parse_json_prefix(text, &consumed);
    if (!parsed) return std::unexpected(Error::custom(parsed.error().to_string()));
    if (!parsed->is_object()) {
      return std::unexpected(Error::custom("invalid type: " + parsed->describe() + ", expected a map"));
    }
    *bytes_ = bytes_->subspan(std::min(consumed, bytes_->size()));
    return OwnedValue::from_json(*parsed);
  }

  std::span<const std::uint8_t>* bytes_;
  std::uint32_t version_;
};

}  // namespace

// Indexed by the enum's numeric value with no bounds check, so this list must follow
// StoredValueType's order.
std::string_view stored_value_type_name(StoredValueType type) {
  static constexpr std::string_view kNames[] = {"Null",   "String", "U64",  "I64",       "F64",
                                                "DateTime", "Facet", "Bytes", "IpAddr",  "Bool",
                                                "PreTokStr", "Array", "Object", "JSONObject"};
  return kNames[static_cast<std::size_t>(type)];
}

// Each factory sets only the fields its kind uses; display and debug read only those.
DocumentDeserializeError DocumentDeserializeError::corrupted(IoError e) {
  Error out;
  out.kind = Kind::CorruptedValue;
  out.io_error = std::move(e);
  return out;
}

DocumentDeserializeError DocumentDeserializeError::type_mismatch(StoredValueType expected, StoredValueType actual) {
  Error out;
  out.kind = Kind::TypeMismatch;
  out.expected = expected;
  out.actual = actual;
  return out;
}

DocumentDeserializeError DocumentDeserializeError::custom(std::string text) {
  Error out;
  out.kind = Kind::Custom;
  out.text = std::move(text);
  return out;
}

// Gives the human-readable text for each kind. A kind outside the switch gives an empty string.
std::string DocumentDeserializeError::display() const {
  switch (kind) {
    case Kind::UnsupportedType:
      return "Unsupported Type: " + std::string(stored_value_type_name(expected)) +
             " cannot be deserialized from the given visitor";
    case Kind::TypeMismatch:
      return "Type Mismatch: Expected " + std::string(stored_value_type_name(expected)) + " but found " +
             std::string(stored_value_type_name(actual));
    case Kind::CorruptedValue:
      return "The value could not be read: " + (io_error ? io_error->display() : std::string());
    case Kind::Custom: return text;
    case Kind::UnsupportedVersion:
      return "Version " + std::to_string(version) + ", Max version supported: " + std::to_string(max_version);
  }
  return {};
}

std::string DocumentDeserializeError::debug() const {
  switch (kind) {
    case Kind::UnsupportedType: return "UnsupportedType(" + std::string(stored_value_type_name(expected)) + ")";
    case Kind::TypeMismatch:
      return "TypeMismatch { expected: " + std::string(stored_value_type_name(expected)) +
             ", actual: " + std::string(stored_value_type_name(actual)) + " }";
    case Kind::CorruptedValue: return "CorruptedValue(" + (io_error ? io_error->debug() : std::string()) + ")";
    // The custom text is quoted through debug_quote rather than shown raw.
    case Kind::Custom: return "Custom(" + debug_quote(text) + ")";
    case Kind::UnsupportedVersion:
      return "UnsupportedVersion(" + std::to_string(version) + ", " + std::to_string(max_version) + ")";
  }
  return {};
}

namespace {

// Containers deeper than the reader takes are refused here too: a document
// that could be stored but never read back would be lost at the next read,
// and the recursion below stays bounded whatever the document holds.
std::expected<void, IoError> serialize_nested(const ValueRef& value, std::size_t depth,
                                              std::vector<std::uint8_t>& out) {
  // Every kind writes its code byte first, then the payload the reader's case for that code
  // expects.
  switch (value.kind()) {
    case ValueKind::Null: out.push_back(kNull); return {};
    case ValueKind::Str: put_text(out, kText, value.as_bytes()); return {};
    case ValueKind::Facet: put_text(out, kFacet, value.as_bytes()); return {};
    case ValueKind::Bytes: put_text(out, kBytes, value.as_bytes()); return {};
    // Numbers are written as 8 little-endian bytes, matching le64 in the reader.
    case ValueKind::U64: out.push_back(kU64); append_u64_le(out, value.as_u64()); return {};
    case ValueKind::I64: out.push_back(kI64); append_u64_le(out, static_cast<std::uint64_t>(value.as_i64())); return {};
    case ValueKind::Date:
      out.push_back(kDate);
      // Dates are written as nanos without scaling. Only a reader given version 1 multiplies by
      // 1000.
      append_u64_le(out, static_cast<std::uint64_t>(value.as_date().nanos));
      return {};
    case ValueKind::F64: out.push_back(kF64); append_u64_le(out, f64_to_u64(value.as_f64())); return {};
    case ValueKind::Bool: out.push_back(kBool); out.push_back(value.as_bool() ? 1 : 0); return {};
    case ValueKind::IpAddr:
      // The address as a 128-bit number whose most significant byte is its
      // first octet, written little-endian like every other stored integer.
      out.push_back(kIpAddr);
      // Writes the octets in reverse order, which the reader's reverse_copy restores.
      out.insert(out.end(), value.as_ip_addr().rbegin(), value.as_ip_addr().rend());
      return {};
    case ValueKind::PreTokStr: {
      out.push_back(kExtended);
      // A nested pre-tokenized value keeps its full JSON form under kExtended, unlike a top-level
      // one.
      put_text(out, kExtPreTokenized, as_span(pre_tokenized_to_json(value.as_pre_tokenized())));
      return {};
    }
    case ValueKind::Array: {
      // The depth check comes before any byte of this container is written. On failure,
      // serialize_value trims whatever the outer levels already wrote.
      if (depth >= kMaxStoredValueDepth) return std::unexpected(nested_too_deep());
      std::vector<ValueRef> elements;
      // The elements are collected first because their count must be written before them.
      ArrayIter it = value.array_iter();
      while (auto e = it.next()) elements.push_back(std::move(*e));
      out.push_back(kArray);
      vint_encode_u64(elements.size(), out);
      for (const ValueRef& e : elements) {
        if (auto r = serialize_nested(e, depth + 1, out); !r) return r;
      }
      return {};
    }
    case ValueKind::Object: {
      if (depth >= kMaxStoredValueDepth) return std::unexpected(nested_too_deep());
      std::vector<std::pair<std::string_view, ValueRef>> entries;
      ObjectIter it = value.object_iter();
      while (auto e = it.next()) entries.push_back(std::move(*e));
      out.push_back(kObject);
      // Keys and values are counted together, which satisfies the reader's even-count check. For
      // example, 3 entries are written as 6.
      vint_encode_u64(2 * entries.size(), out);
      for (const auto& [key, v] : entries) {
        // Keys are always written as kText values, the only key code the reader accepts.
        put_text(out, kText, as_span(key));
        if (auto r = serialize_nested(v, depth + 1, out); !r) return r;
      }
      return {};
    }
  }
  return {};
}

}  // namespace

std::expected<void, IoError> serialize_value(const ValueRef& value, std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  auto r = serialize_nested(value, 0, out);
  // On failure, out is cut back to its size on entry: nothing half-written stays, and earlier
  // content is kept.
  if (!r) out.resize(start);
  return r;
}

std::expected<void, IoError> serialize_document(const DefaultDocument& doc, const Schema& schema,
                                                std::vector<std::uint8_t>& out) {
  const auto values = doc.field_values();
  const auto is_stored = [&schema](Field f) { return schema.get_field_entry(f).is_stored(); };
  // Stored fields are counted before any is written because the count leads the encoding.
  const std::size_t count = static_cast<std::size_t>(
      std::count_if(values.begin(), values.end(), [&](const auto& fv) { return is_stored(fv.first); }));
  vint_encode_u64(count, out);
  std::size_t written = 0;
  for (const auto& [field, value] : values) {
    if (!is_stored(field)) continue;
    // The field id is written as 4 little-endian bytes, read back by take(4) in
    // deserialize_document.
    append_u32_le(out, field.id);
    if (value.kind() == ValueKind::PreTokStr) {
      // Only the text of a top-level pre-tokenized value is kept.
      put_text(out, kText, as_span(value.as_pre_tokenized().text));
    } else if (auto r = serialize_value(value, out); !r) {
      return r;
    }
    ++written;
  }
  // The count was written before the fields, so a difference would leave the header disagreeing
  // with the body.
  if (written != count) return std::unexpected(count_mismatch(count, written));
  return {};
}

std::expected<OwnedValue, DocumentDeserializeError> deserialize_value(std::span<const std::uint8_t>* bytes,
                                                                      std::uint32_t doc_store_version) {
  // Reads through the caller's span pointer, which is left pointing just past the value.
  return Reader(bytes, doc_store_version).value(0);
}

std::expected<DefaultDocument, DocumentDeserializeError> deserialize_document(std::span<const std::uint8_t> bytes,
                                                                              std::uint32_t doc_store_version) {
  // Reads from the local copy of the span, so bytes after the last counted field are ignored.
  Reader reader(&bytes, doc_store_version);
  auto count = reader.vint();
  if (!count) return std::unexpected(count.error());
  DefaultDocument doc;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto field_bytes = reader.take(4);
    if (!field_bytes) return std::unexpected(field_bytes.error());
    const std::uint32_t field = read_u32_le(field_bytes->data());
    auto value = reader.value(0);
    if (!value) return std::unexpected(value.error());
    // An id above 65535 is refused after its value has been read. For example, 70000 gives
    // CorruptedValue.
    if (field > 0xFFFF) {
      return corrupted(IoErrorKind::InvalidData, "field number " + std::to_string(field) + " above 65535");
    }
    doc.add_value(Field{field}, value->as_value_ref());
  }
  return doc;
}

}  // namespace sorvik
