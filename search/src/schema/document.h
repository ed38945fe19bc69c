// Documents and their values.
//
// OwnedValue owns a value tree; ValueRef is a borrowed view of one value
// (of an OwnedValue or inside a DefaultDocument) through which indexing and
// storing read values. DefaultDocument keeps a whole document in two
// buffers: the values' payloads in node_data and one (field, address)
// entry per value. Inside node_data:
//
//   kind id  payload at the address         kind id  payload at the address
//   0 null   none, address 0                7 bytes  len:VInt32 bytes
//   1 text   len:VInt32 UTF-8               8 ip     16 bytes, network order
//   2 u64    8 bytes LE                     9 bool   none, address 0 or 1
//   3 i64    8 bytes LE                    10 pretok len:VInt32 JSON text
//   4 f64    8 IEEE bytes LE               11 object len:VInt32 (key_addr value_addr)*
//   5 date   i64 nanoseconds LE            12 array  len:VInt32 value_addr*
//   6 facet  len:VInt32 encoded facet
//
// where an address inside a list is kind:u8 position:VInt. Members are
// written before the list that names them, so positions point backwards.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "search/common/date_time.h"
#include "search/common/field.h"
#include "search/src/schema/facet.h"
#include "search/src/schema/pre_tokenized.h"
#include "search/src/schema/term.h"

namespace orvel::base {
class JsonValue;
}

namespace sorvik {

class DefaultDocument;
struct OwnedValue;

enum class ValueKind : std::uint8_t {
  Null, Str, U64, I64, F64, Date, Facet, Bytes, IpAddr, Bool, PreTokStr, Array, Object,
};

class ValueRef;

// The elements of an array view, in order.
class ArrayIter {
 public:
  std::optional<ValueRef> next();

 private:
  friend class ValueRef;
  friend struct OwnedValue;
  friend class DefaultDocument;
  const OwnedValue* owned_ = nullptr;  // owned elements [owned_, owned_end_)
  const OwnedValue* owned_end_ = nullptr;
  const DefaultDocument* doc_ = nullptr;  // or an element list of a document
  std::span<const std::uint8_t> list_;
};

// The (key, value) entries of an object view, in order.
class ObjectIter {
 public:
  std::optional<std::pair<std::string_view, ValueRef>> next();

 private:
  friend class ValueRef;
  friend struct OwnedValue;
  friend class DefaultDocument;
  const std::pair<std::string, OwnedValue>* owned_ = nullptr;
  const std::pair<std::string, OwnedValue>* owned_end_ = nullptr;
  const DefaultDocument* doc_ = nullptr;
  std::span<const std::uint8_t> list_;
};

class ValueRef {
 public:
  static ValueRef null() { return ValueRef(ValueKind::Null); }
  static ValueRef str(std::string_view s) { ValueRef v(ValueKind::Str); v.text_ = s; return v; }
  static ValueRef u64(std::uint64_t n) { ValueRef v(ValueKind::U64); v.num_ = n; return v; }
  static ValueRef i64(std::int64_t n) { ValueRef v(ValueKind::I64); v.num_ = static_cast<std::uint64_t>(n); return v; }
  static ValueRef f64(double d);
  static ValueRef date(DateTime d) {
    ValueRef v(ValueKind::Date);
    v.num_ = static_cast<std::uint64_t>(d.nanos);
    return v;
  }
  // The facet's encoded form.
  static ValueRef facet(std::string_view encoded) { ValueRef v(ValueKind::Facet); v.text_ = encoded; return v; }
  static ValueRef bytes(std::span<const std::uint8_t> b);
  static ValueRef ip_addr(const Ipv6Addr& a) { ValueRef v(ValueKind::IpAddr); v.ip_ = a; return v; }
  static ValueRef boolean(bool b) { ValueRef v(ValueKind::Bool); v.num_ = b; return v; }
  static ValueRef pre_tokenized(PreTokenizedString p);

  ValueKind kind() const { return kind_; }
  bool is_leaf() const { return kind_ != ValueKind::Array && kind_ != ValueKind::Object; }

  // requires: the matching kind (not checked: callers switch on kind()).
  std::string_view as_str() const { return text_; }  // Str, and Facet's encoded form
  std::span<const std::uint8_t> as_bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size()};
  }
  std::uint64_t as_u64() const { return num_; }
  std::int64_t as_i64() const { return static_cast<std::int64_t>(num_); }
  double as_f64() const;
  DateTime as_date() const { return {static_cast<std::int64_t>(num_)}; }
  bool as_bool() const { return num_ != 0; }
  const Ipv6Addr& as_ip_addr() const { return ip_; }
  const PreTokenizedString& as_pre_tokenized() const { return *pre_tok_; }
  ArrayIter array_iter() const { return array_; }
  ObjectIter object_iter() const { return object_; }

 private:
  friend struct OwnedValue;
  friend class DefaultDocument;
  explicit ValueRef(ValueKind kind) : kind_(kind) {}

  ValueKind kind_;
  std::uint64_t num_ = 0;
  std::string_view text_;
  Ipv6Addr ip_{};
  std::shared_ptr<const PreTokenizedString> pre_tok_;
  ArrayIter array_;
  ObjectIter object_;
};

struct OwnedValue {
  using Array = std::vector<OwnedValue>;
  using Object = std::vector<std::pair<std::string, OwnedValue>>;
  using Bytes = std::vector<std::uint8_t>;
  // Variants in this order: Null, Str, PreTokStr, U64, I64, F64, Bool,
  // Date, Facet, Bytes, Array, Object, IpAddr.
  using Variant = std::variant<std::monostate, std::string, PreTokenizedString, std::uint64_t, std::int64_t,
                               double, bool, DateTime, Facet, Bytes, Array, Object, Ipv6Addr>;
  Variant v;

  OwnedValue() = default;
  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  OwnedValue(T&& value) : v(std::forward<T>(value)) {}

  ValueRef as_value_ref() const;
  // null, bool, integers (i64 when they fit, else u64), other numbers f64,
  // strings that start with a digit and read as RFC 3339 dates, other
  // strings, arrays, objects with their keys in ascending byte order.
  static OwnedValue from_json(const orvel::base::JsonValue& json);

  friend bool operator==(const OwnedValue&, const OwnedValue&) = default;
};

// Kind id and 32-bit position of a value inside a document's node_data.
struct StoredValueAddr {
  std::uint8_t kind = 0;  // 0..10 as the leaf kinds of ValueKind; 11 object, 12 array
  std::uint32_t addr = 0;
};

class DefaultDocument {
 public:
  DefaultDocument();

  // requires: field.id < 65536 ("support only up to u16::MAX field ids").
  void add_leaf_value(Field field, const ValueRef& value);
  // Any value, containers included.
  void add_value(Field field, const ValueRef& value);
  void add_text(Field field, std::string_view text) { add_leaf_value(field, ValueRef::str(text)); }
  void add_u64(Field field, std::uint64_t v) { add_leaf_value(field, ValueRef::u64(v)); }
  void add_i64(Field field, std::int64_t v) { add_leaf_value(field, ValueRef::i64(v)); }

  std::size_t len() const { return field_values_.size(); }
  // The (field, value) pairs in the order added.
  std::vector<std::pair<Field, ValueRef>> field_values() const;
  std::optional<ValueRef> get_first(Field field) const;

  // The view of a value of this document.
  ValueRef decode(StoredValueAddr addr) const;

 private:
  struct Entry {
    std::uint16_t field;
    StoredValueAddr addr;
  };
  StoredValueAddr append_leaf(const ValueRef& value);
  StoredValueAddr append_value(const ValueRef& value);
  std::uint32_t append_text(std::span<const std::uint8_t> bytes);
  std::uint32_t position() const;

  std::vector<std::uint8_t> node_data_;
  std::vector<Entry> field_values_;
};

// Reads one list entry (kind:u8 position:VInt) off the front of *list;
// nothing at the end of the list or when the entry cannot be read.
std::optional<StoredValueAddr> read_value_kind_and_addr(std::span<const std::uint8_t>* list);

}  // namespace sorvik
