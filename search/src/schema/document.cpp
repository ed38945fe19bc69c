/*
 * Builds documents and the values inside them, and reads them back. Writing goes add_value →
 * append_value → append_leaf/append_text: each payload is appended to node_data_ and a (field,
 * address) entry is recorded in field_values_. Reading goes through decode, which returns a
 * ValueRef pointing into node_data_. A container view keeps its entry list, and
 * ArrayIter/ObjectIter decode one element per next() call using read_value_kind_and_addr.
 * OwnedValue is the owning tree; as_value_ref gives the same iterators over its vectors.
 */
#include "search/src/schema/document.h"

#include <algorithm>
#include <cstring>

#include "base/json.h"
#include "base/panic.h"
#include "search/common/coding.h"
#include "search/common/vint.h"

namespace sorvik {

namespace {

// Stored container ids are swapped relative to ValueKind, where Array is 11 and Object is 12. Only
// the leaf ids 0..10 equal their ValueKind ordinals.
constexpr std::uint8_t kObjectId = 11;
constexpr std::uint8_t kArrayId = 12;

}  // namespace

// Keeps the raw IEEE bit pattern in num_, which integers and dates share; 1.0 is held as
// 0x3FF0000000000000.
ValueRef ValueRef::f64(double d) {
  ValueRef v(ValueKind::F64);
  std::memcpy(&v.num_, &d, sizeof d);
  return v;
}

double ValueRef::as_f64() const {
  double d;
  std::memcpy(&d, &num_, sizeof d);
  return d;
}

// A view over the caller's bytes, with no copy, so they must outlive the ValueRef.
ValueRef ValueRef::bytes(std::span<const std::uint8_t> b) {
  ValueRef v(ValueKind::Bytes);
  v.text_ = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  return v;
}

// Moves the string into a shared_ptr, so copies of this ValueRef share one instance.
ValueRef ValueRef::pre_tokenized(PreTokenizedString p) {
  ValueRef v(ValueKind::PreTokStr);
  v.pre_tok_ = std::make_shared<const PreTokenizedString>(std::move(p));
  return v;
}

// An iterator is either over an owned range (owned_ set) or over a document list (doc_ set). A
// default one yields nothing.
std::optional<ValueRef> ArrayIter::next() {
  if (owned_ != nullptr) {
    if (owned_ == owned_end_) return std::nullopt;
    return (owned_++)->as_value_ref();
  }
  if (doc_ == nullptr) return std::nullopt;
  // A failed read empties list_, so every later call also ends.
  const auto addr = read_value_kind_and_addr(&list_);
  if (!addr) return std::nullopt;
  return doc_->decode(*addr);
}

// Each entry is two list items, a key address and then a value address.
std::optional<std::pair<std::string_view, ValueRef>> ObjectIter::next() {
  if (owned_ != nullptr) {
    if (owned_ == owned_end_) return std::nullopt;
    const auto& entry = *owned_++;
    return std::pair<std::string_view, ValueRef>(entry.first, entry.second.as_value_ref());
  }
  if (doc_ == nullptr) return std::nullopt;
  const auto key = read_value_kind_and_addr(&list_);
  if (!key) return std::nullopt;
  const auto value = read_value_kind_and_addr(&list_);
  if (!value) return std::nullopt;
  // The key is decoded as text (kind 1) whatever kind byte was stored for it.
  return std::pair<std::string_view, ValueRef>(doc_->decode({1, key->addr}).as_str(), doc_->decode(*value));
}

// Array and Object views point straight into the variant's vectors, so this OwnedValue must
// outlive them and stay unchanged.
ValueRef OwnedValue::as_value_ref() const {
  return std::visit(
      [](const auto& x) -> ValueRef {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return ValueRef::null();
        else if constexpr (std::is_same_v<T, std::string>) return ValueRef::str(x);
        else if constexpr (std::is_same_v<T, PreTokenizedString>) return ValueRef::pre_tokenized(x);
        else if constexpr (std::is_same_v<T, std::uint64_t>) return ValueRef::u64(x);
        else if constexpr (std::is_same_v<T, std::int64_t>) return ValueRef::i64(x);
        else if constexpr (std::is_same_v<T, double>) return ValueRef::f64(x);
        else if constexpr (std::is_same_v<T, bool>) return ValueRef::boolean(x);
        else if constexpr (std::is_same_v<T, DateTime>) return ValueRef::date(x);
        else if constexpr (std::is_same_v<T, Facet>) return ValueRef::facet(x.encoded());
        else if constexpr (std::is_same_v<T, Bytes>) return ValueRef::bytes(x);
        else if constexpr (std::is_same_v<T, Ipv6Addr>) return ValueRef::ip_addr(x);
        else if constexpr (std::is_same_v<T, Array>) {
          ValueRef v(ValueKind::Array);
          v.array_.owned_ = x.data();
          v.array_.owned_end_ = x.data() + x.size();
          return v;
        } else {
          ValueRef v(ValueKind::Object);
          v.object_.owned_ = x.data();
          v.object_.owned_end_ = x.data() + x.size();
          return v;
        }
      },
      v);
}

OwnedValue OwnedValue::from_json(const orvel::base::JsonValue& json) {
  using orvel::base::JsonType;
  switch (json.type()) {
    case JsonType::kNull: return OwnedValue();
    case JsonType::kBool: return OwnedValue(json.as_bool());
    case JsonType::kU64: {
      const std::uint64_t u = json.as_u64();
      // Integers up to INT64_MAX become i64. For example, 5 becomes i64 5, and 2^63 stays u64.
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return OwnedValue(static_cast<std::int64_t>(u));
      return OwnedValue(u);
    }
    case JsonType::kI64: return OwnedValue(json.as_i64());
    case JsonType::kF64: return OwnedValue(json.as_f64());
    case JsonType::kString: {
      const std::string& s = json.as_string();
      // Only digit-led strings are tried as dates. A digit-led string that fails to parse stays
      // plain text.
      if (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        if (const auto date = parse_rfc3339(s)) return OwnedValue(*date);
      }
      return OwnedValue(s);
    }
    case JsonType::kArray: {
      Array out;
      out.reserve(json.as_array().size());
      for (const auto& e : json.as_array()) out.push_back(from_json(e));
      return OwnedValue(std::move(out));
    }
    case JsonType::kObject: {
      Object out;
      out.reserve(json.as_object().size());
      for (const auto& [k, e] : json.as_object()) out.emplace_back(k, from_json(e));
      // Orders keys by byte comparison; stable_sort keeps duplicate keys in their JSON order.
      std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      return OwnedValue(std::move(out));
    }
  }
  // Reached for a type the switch does not name; it yields null.
  return OwnedValue();
}

DefaultDocument::DefaultDocument() {
  node_data_.reserve(1024);
  field_values_.reserve(4);
}

// The offset where the next append lands, which is also the address it will get.
std::uint32_t DefaultDocument::position() const {
  // Addresses are 32-bit; no document of this system comes near 4 GiB.
  if (node_data_.size() > UINT32_MAX) orvel::base::panic("document value buffer exceeds 4 GiB");
  return static_cast<std::uint32_t>(node_data_.size());
}

// Writes a VInt length prefix and then the bytes. The returned address is the prefix's offset,
// which is where decode's text() starts reading.
std::uint32_t DefaultDocument::append_text(std::span<const std::uint8_t> bytes) {
  const std::uint32_t at = position();
  if (bytes.size() > UINT32_MAX) orvel::base::panic("document value longer than 4 GiB");
  vint_encode_u64(bytes.size(), node_data_);
  node_data_.insert(node_data_.end(), bytes.begin(), bytes.end());
  return at;
}

StoredValueAddr DefaultDocument::append_leaf(const ValueRef& value) {
  // The ValueKind ordinal is the stored id; this holds only for leaves (see kObjectId).
  const auto id = static_cast<std::uint8_t>(value.kind());
  switch (value.kind()) {
    // Null takes no bytes. Bool keeps its value in the address itself, as 0 or 1.
    case ValueKind::Null: return {id, 0};
    case ValueKind::Bool: return {id, value.as_bool() ? 1u : 0u};
    case ValueKind::Str:
    case ValueKind::Facet:
    case ValueKind::Bytes: return {id, append_text(value.as_bytes())};
    case ValueKind::U64:
    case ValueKind::I64:
    case ValueKind::F64:
    case ValueKind::Date: {
      const std::uint32_t at = position();
      // All four numeric kinds write num_ as 8 LE bytes, so an f64 round-trips bit-exact.
      append_u64_le(node_data_, value.num_);
      return {id, at};
    }
    case ValueKind::IpAddr: {
      const std::uint32_t at = position();
      node_data_.insert(node_data_.end(), value.ip_.begin(), value.ip_.end());
      return {id, at};
    }
    case ValueKind::PreTokStr: {
      // Stored as JSON text; decode parses it back and panics on failure.
      const std::string json = pre_tokenized_to_json(value.as_pre_tokenized());
      return {id, append_text({reinterpret_cast<const std::uint8_t*>(json.data()), json.size()})};
    }
    case ValueKind::Array:
    case ValueKind::Object: break;
  }
  orvel::base::panic("a container is not a leaf value");
}

// Children are appended first, recursively. Their kind byte plus VInt position go into a local
// list, which is appended last as a length-prefixed text. Positions therefore always point
// backwards.
StoredValueAddr DefaultDocument::append_value(const ValueRef& value) {
  if (value.is_leaf()) return append_leaf(value);
  std::vector<std::uint8_t> list;
  auto add = [&list](StoredValueAddr a) {
    list.push_back(a.kind);
    vint_encode_u64(a.addr, list);
  };
  if (value.kind() == ValueKind::Array) {
    ArrayIter it = value.array_iter();
    while (auto e = it.next()) add(append_value(*e));
    return {kArrayId, append_text(list)};
  }
  ObjectIter it = value.object_iter();
  while (auto e = it.next()) {
    // The key is appended as its own Str leaf before the value, matching ObjectIter's
    // key-then-value pairing.
    add(append_leaf(ValueRef::str(e->first)));
    add(append_value(e->second));
  }
  return {kObjectId, append_text(list)};
}

void DefaultDocument::add_leaf_value(Field field, const ValueRef& value) {
  // Checked before the narrowing cast below, so ids above 65535 panic rather than wrap.
  if (field.id > 0xFFFF) orvel::base::panic("support only up to u16::MAX field ids");
  field_values_.push_back({static_cast<std::uint16_t>(field.id), append_leaf(value)});
}

void DefaultDocument::add_value(Field field, const ValueRef& value) {
  if (field.id > 0xFFFF) orvel::base::panic("support only up to u16::MAX field ids");
  field_values_.push_back({static_cast<std::uint16_t>(field.id), append_value(value)});
}

std::vector<std::pair<Field, ValueRef>> DefaultDocument::field_values() const {
  std::vector<std::pair<Field, ValueRef>> out;
  out.reserve(field_values_.size());
  // Each entry is decoded on request; the ValueRefs borrow this document.
  for (const Entry& e : field_values_) out.emplace_back(Field{e.field}, decode(e.addr));
  return out;
}

// A linear scan that returns the earliest value added for the field.
std::optional<ValueRef> DefaultDocument::get_first(Field field) const {
  for (const Entry& e : field_values_) {
    if (e.field == field.id) return decode(e.addr);
  }
  return std::nullopt;
}

ValueRef DefaultDocument::decode(StoredValueAddr addr) const {
  // node_data is written only by this class, so a bad read is a broken
  // invariant rather than bad input.
  auto payload = [&](std::size_t n) {
    // Written as a subtraction so addr + n cannot overflow. For example, with 20 bytes, address 16
    // and n = 8, 20 - 16 < 8 panics.
    if (addr.addr > node_data_.size() || node_data_.size() - addr.addr < n) {
      orvel::base::panic("document value address outside its buffer");
    }
    return node_data_.data() + addr.addr;
  };
  auto text = [&]() {
    std::span<const std::uint8_t> rest(node_data_);
    // The text form: a VInt32 length at addr, then that many bytes, all of which must lie inside
    // the buffer.
    if (addr.addr > rest.size()) orvel::base::panic("Corrupted data. Invalid VInt");
    rest = rest.subspan(addr.addr);
    const auto len = vint_read_u32(&rest);
    if (!len || *len > rest.size()) orvel::base::panic("Corrupted data. Invalid VInt");
    return rest.first(*len);
  };
  switch (addr.kind) {
    case 0: return ValueRef::null();
    case 1: { const auto t = text(); return ValueRef::str({reinterpret_cast<const char*>(t.data()), t.size()}); }
    case 2: return ValueRef::u64(read_u64_le(payload(8)));
    case 3: return ValueRef::i64(static_cast<std::int64_t>(read_u64_le(payload(8))));
    // Copies the stored bits directly into num_, skipping a double conversion.
    case 4: { ValueRef v(ValueKind::F64); v.num_ = read_u64_le(payload(8)); return v; }
    case 5: return ValueRef::date({static_cast<std::int64_t>(read_u64_le(payload(8)))});
    case 6: { const auto t = text(); return ValueRef::facet({reinterpret_cast<const char*>(t.data()), t.size()}); }
    case 7: return ValueRef::bytes(text());
    case 8: {
      Ipv6Addr ip;
      std::memcpy(ip.data(), payload(16), 16);
      return ValueRef::ip_addr(ip);
    }
    // Bool has no payload; its value is the address.
    case 9: return ValueRef::boolean(addr.addr != 0);
    case 10: {
      const auto t = text();
      auto parsed = pre_tokenized_from_json({reinterpret_cast<const char*>(t.data()), t.size()});
      if (!parsed) orvel::base::panic(kPreTokenizedParseFailed);
      return ValueRef::pre_tokenized(std::move(*parsed));
    }
    // Container views keep only their entry list; elements are decoded lazily by the iterators.
    case kObjectId: {
      ValueRef v(ValueKind::Object);
      v.object_.doc_ = this;
      v.object_.list_ = text();
      return v;
    }
    case kArrayId: {
      ValueRef v(ValueKind::Array);
      v.array_.doc_ = this;
      v.array_.list_ = text();
      return v;
    }
    default: orvel::base::panic("Invalid value type id: " + std::to_string(addr.kind));
  }
}

std::optional<StoredValueAddr> read_value_kind_and_addr(std::span<const std::uint8_t>* list) {
  if (list->empty()) return std::nullopt;
  const std::uint8_t kind = (*list)[0];
  // Ids above 12 are not valid. Clearing the list ends iteration for good.
  if (kind > kArrayId) {
    *list = {};
    return std::nullopt;
  }
  *list = list->subspan(1);
  const auto addr = vint_read_u64(list);
  if (!addr) {
    *list = {};
    return std::nullopt;
  }
  // Narrowed to 32 bits, the width of node_data_ addresses.
  return StoredValueAddr{kind, static_cast<std::uint32_t>(*addr)};
}

}  // namespace sorvik
