// The fields of an index: their order, kinds and options.
//
// A Field is the position of its entry in the schema; it never changes for
// the life of the schema. A built Schema is immutable and shared by
// reference count between every holder (index, readers, writers).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "search/common/field.h"
#include "search/src/error.h"

namespace sorvik {

enum class RecordOption : std::uint8_t { Basic, WithFreqs, WithFreqsAndPositions };
enum class DatePrecision : std::uint8_t { Seconds, Milliseconds, Microseconds, Nanoseconds };

struct TextFieldIndexing {
  RecordOption record = RecordOption::Basic;
  bool fieldnorms = true;
  std::string tokenizer = "default";
  friend bool operator==(const TextFieldIndexing&, const TextFieldIndexing&) = default;
};

// IsEnabled(bool) when with_tokenizer is absent, else EnabledWithTokenizer.
struct FastFieldTextOptions {
  bool enabled = false;
  std::optional<std::string> with_tokenizer;
  static FastFieldTextOptions is_enabled(bool on) { return {on, std::nullopt}; }
  static FastFieldTextOptions enabled_with_tokenizer(std::string name) { return {true, std::move(name)}; }
  bool is_fast() const { return with_tokenizer.has_value() || enabled; }
  friend bool operator==(const FastFieldTextOptions&, const FastFieldTextOptions&) = default;
};

struct TextOptions {
  std::optional<TextFieldIndexing> indexing;
  bool stored = false;
  FastFieldTextOptions fast;
  bool coerce = false;
  friend bool operator==(const TextOptions&, const TextOptions&) = default;
};

struct NumericOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  bool coerce = false;
  friend bool operator==(const NumericOptions&, const NumericOptions&) = default;
};

struct DateOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  DatePrecision precision = DatePrecision::Seconds;
  friend bool operator==(const DateOptions&, const DateOptions&) = default;
};

struct FacetOptions {
  bool stored = false;
  friend bool operator==(const FacetOptions&, const FacetOptions&) = default;
};

struct BytesOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  friend bool operator==(const BytesOptions&, const BytesOptions&) = default;
};

struct JsonObjectOptions {
  bool stored = false;
  std::optional<TextFieldIndexing> indexing;
  FastFieldTextOptions fast;
  bool expand_dots_enabled = false;
  friend bool operator==(const JsonObjectOptions&, const JsonObjectOptions&) = default;
};

// Note the member order, which differs from NumericOptions.
struct IpAddrOptions {
  bool fast = false;
  bool stored = false;
  bool indexed = false;
  bool fieldnorms = false;
  friend bool operator==(const IpAddrOptions&, const IpAddrOptions&) = default;
};

// Kind codes 0..9 in this order; also the order of the JSON tag names.
enum class FieldTypeKind : std::uint8_t { Str, U64, I64, F64, Bool, Date, Facet, Bytes, JsonObject, IpAddr };

class FieldType {
 public:
  using Options = std::variant<TextOptions, NumericOptions, DateOptions, FacetOptions, BytesOptions,
                               JsonObjectOptions, IpAddrOptions>;

  static FieldType text(TextOptions o) { return {FieldTypeKind::Str, std::move(o)}; }
  static FieldType u64(NumericOptions o) { return {FieldTypeKind::U64, o}; }
  static FieldType i64(NumericOptions o) { return {FieldTypeKind::I64, o}; }
  static FieldType f64(NumericOptions o) { return {FieldTypeKind::F64, o}; }
  static FieldType boolean(NumericOptions o) { return {FieldTypeKind::Bool, o}; }
  static FieldType date(DateOptions o) { return {FieldTypeKind::Date, o}; }
  static FieldType facet(FacetOptions o) { return {FieldTypeKind::Facet, o}; }
  static FieldType bytes(BytesOptions o) { return {FieldTypeKind::Bytes, o}; }
  static FieldType json_object(JsonObjectOptions o) { return {FieldTypeKind::JsonObject, std::move(o)}; }
  static FieldType ip_addr(IpAddrOptions o) { return {FieldTypeKind::IpAddr, o}; }

  FieldTypeKind kind() const { return kind_; }
  std::uint8_t code() const { return static_cast<std::uint8_t>(kind_); }
  const Options& options() const { return options_; }
  template <typename T>
  const T* options_as() const { return std::get_if<T>(&options_); }

  // "Str(TextOptions { ... })", "U64(NumericOptions { ... })", ...
  std::string debug() const;

  friend bool operator==(const FieldType&, const FieldType&) = default;

 private:
  FieldType(FieldTypeKind kind, Options options) : kind_(kind), options_(std::move(options)) {}
  FieldTypeKind kind_;
  Options options_;
};

// The value type of a field or term, as engine messages name it.
enum class ValueType : std::uint8_t { Str, U64, I64, F64, Bool, Date, Facet, Bytes, Json, IpAddr };
std::string_view value_type_name(ValueType type);  // "Str", "U64", ..., "Json", "IpAddr"
ValueType value_type_of(FieldTypeKind kind);

// The JSON tag of a kind: "text", "u64", ..., "ip_addr".
std::string_view field_type_tag(FieldTypeKind kind);

struct FieldEntry {
  std::string name;
  FieldType field_type;

  bool has_fieldnorms() const;
  bool is_fast() const;
  bool is_stored() const;
  // For text and JSON fields whether indexing options are present; for the
  // other kinds the indexed flag (facets are always indexed).
  bool is_indexed() const;
  // The record option of the postings; none for an unindexed text or JSON field.
  std::optional<RecordOption> index_record_option() const;

  friend bool operator==(const FieldEntry&, const FieldEntry&) = default;
};

class Schema;

class SchemaBuilder {
 public:
  bool contains(std::string_view name) const { return fields_map_.contains(std::string(name)); }
  // requires: no field of that name yet (a fatal check,
  // "Field already exists in schema <name>").
  Field add_field_entry(FieldEntry entry);
  Schema build() &&;

 private:
  std::vector<FieldEntry> fields_;
  std::unordered_map<std::string, Field> fields_map_;
};

class Schema {
 public:
  std::size_t num_fields() const { return inner_->fields.size(); }
  const std::vector<FieldEntry>& fields() const { return inner_->fields; }
  // requires: the field belongs to this schema.
  const FieldEntry& get_field_entry(Field field) const;
  const std::string& get_field_name(Field field) const { return get_field_entry(field).name; }
  EngineResult<Field> field_by_name(std::string_view name) const;
  // Splits "name.json.path" into a field and the rest of the path; the
  // longest field name that is a prefix at an unescaped dot wins.
  std::optional<std::pair<Field, std::string>> find_field_with_path(std::string_view path) const;

  // Same shared schema, or the same entries in the same order.
  friend bool field_entries_equal(const Schema& a, const Schema& b);

 private:
  friend class SchemaBuilder;
  struct Inner {
    std::vector<FieldEntry> fields;
    std::unordered_map<std::string, Field> fields_map;
  };
  explicit Schema(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}
  std::optional<Field> lookup(std::string_view name) const;
  std::shared_ptr<const Inner> inner_;
};

bool field_entries_equal(const Schema& a, const Schema& b);

}  // namespace sorvik
