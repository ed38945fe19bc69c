// Model declarations: how a record type maps to a table.
//
// A model is a plain struct plus a ModelTraits specialisation that lists its
// column fields in declaration order (name, member, flags) and its relations.
// Fields are numbered from 0 in that order, relations after the columns; the
// typed statements address fields by these numbers. From the traits the
// model's ModelSchema is built once: the description that the statements use
// to name tables and columns (identifiers only ever come from here, never
// from a caller) and the fragments of SQL they are assembled from.
//
// Value mapping, in both directions:
//   int32 / uint32 / int64   SQLite integer, range-checked on reading
//   bool                     SQLite integer 1 / 0; any non-zero reads as true
//   text                     SQLite text
//   optional<X>              null when absent
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/src/sql/connection.h"

namespace orvel::core::sql {

enum class ValueType : std::uint8_t { kInt32, kUInt32, kInt64, kBool, kText };

// "int32", "uint32", "int64", "bool" or "text".
std::string_view value_type_name(ValueType t);

struct FieldSchema {
  std::string_view name;
  ValueType type;
  bool nullable;
  bool key;
  bool db_assigned;  // the database picks the value on insert
};

class ModelRegistry;

enum class RelationKind : std::uint8_t { kBelongsTo, kHasMany };

struct RelationSchema {
  std::string_view name;
  RelationKind kind;
  std::string_view target;     // the other model's name
  std::uint32_t local_field;   // belongs to: the field holding the other key
  std::uint32_t target_field;  // belongs to: the other model's key field
  std::string_view inverse;    // has many: the belongs-to relation on the other side
  void (*register_target)(ModelRegistry&);
};

struct IndexSchema {
  std::uint32_t field;
  bool unique;
};

struct ModelSchema {
  std::string_view name;
  std::string_view table;
  std::vector<FieldSchema> fields;        // the column fields
  std::vector<RelationSchema> relations;  // numbered after the columns
  std::vector<IndexSchema> indexes;       // besides the key
  std::uint32_t key_field = 0;

  // SQL fragments built once from the above.
  std::string quoted_table;
  std::vector<std::string> quoted_columns;
  std::string column_list;  // every column, quoted, in field order
  std::string insert_sql;   // every column but a database-assigned key
};

// The models a database handle knows, each once, in registration order.
class ModelRegistry {
 public:
  // Adds the model unless it is already there; true when it was added.
  bool add(const ModelSchema& schema);
  bool contains(std::string_view name) const;
  const std::vector<const ModelSchema*>& models() const { return models_; }

 private:
  std::vector<const ModelSchema*> models_;
};

// ---- declaring a model ----

enum ColumnFlag : std::uint8_t {
  kPlain = 0,
  kKey = 1 << 0,
  kDbAssigned = 1 << 1,
  kIndexed = 1 << 2,
  kUnique = 1 << 3,
};

template <class M, class T>
struct Column {
  std::string_view name;
  T M::*member;
  std::uint8_t flags;
};

template <class M, class T>
constexpr Column<M, T> column(std::string_view name, T M::*member, std::uint8_t flags = kPlain) {
  return Column<M, T>{name, member, flags};
}

// Specialised per model with: kName, kTable, kColumns (a tuple of Column)
// and relations() (a std::vector<RelationSchema>).
template <class M>
struct ModelTraits;

template <class T>
struct FieldTraits;
template <>
struct FieldTraits<std::int32_t> {
  static constexpr ValueType kType = ValueType::kInt32;
  static constexpr bool kNullable = false;
};
template <>
struct FieldTraits<std::uint32_t> {
  static constexpr ValueType kType = ValueType::kUInt32;
  static constexpr bool kNullable = false;
};
template <>
struct FieldTraits<std::int64_t> {
  static constexpr ValueType kType = ValueType::kInt64;
  static constexpr bool kNullable = false;
};
template <>
struct FieldTraits<bool> {
  static constexpr ValueType kType = ValueType::kBool;
  static constexpr bool kNullable = false;
};
template <>
struct FieldTraits<std::string> {
  static constexpr ValueType kType = ValueType::kText;
  static constexpr bool kNullable = false;
};
template <class T>
struct FieldTraits<std::optional<T>> {
  static constexpr ValueType kType = FieldTraits<T>::kType;
  static constexpr bool kNullable = true;
};

template <class M>
constexpr std::size_t column_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(ModelTraits<M>::kColumns)>>;
}

// The field number of a member of a model, at compile time.
template <auto Member>
struct MemberOf;
template <class M, class T, T M::*Member>
struct MemberOf<Member> {
  using Model = M;
  using Type = T;
};

template <auto Member>
constexpr std::uint32_t field_number() {
  using M = typename MemberOf<Member>::Model;
  constexpr auto& cols = ModelTraits<M>::kColumns;
  std::uint32_t found = UINT32_MAX;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (([&] {
       if constexpr (std::is_same_v<decltype(std::get<I>(cols).member), decltype(Member)>) {
         if (std::get<I>(cols).member == Member) found = I;
       }
     }()),
     ...);
  }
  (std::make_index_sequence<column_count<M>()>{});
  return found;
}

// Completes a schema's SQL fragments from its fields.
void finish_schema(ModelSchema& schema);

template <class M>
const ModelSchema& schema_of() {
  static const ModelSchema schema = [] {
    ModelSchema s;
    s.name = ModelTraits<M>::kName;
    s.table = ModelTraits<M>::kTable;
    std::apply(
        [&](const auto&... col) {
          (([&] {
             using T = std::remove_cvref_t<decltype(std::declval<M>().*(col.member))>;
             const auto n = static_cast<std::uint32_t>(s.fields.size());
             s.fields.push_back(FieldSchema{col.name, FieldTraits<T>::kType,
                                            FieldTraits<T>::kNullable, (col.flags & kKey) != 0,
                                            (col.flags & kDbAssigned) != 0});
             if (col.flags & kKey) s.key_field = n;
             if (col.flags & (kIndexed | kUnique)) {
               s.indexes.push_back(IndexSchema{n, (col.flags & kUnique) != 0});
             }
           }()),
           ...);
        },
        ModelTraits<M>::kColumns);
    s.relations = ModelTraits<M>::relations();
    finish_schema(s);
    return s;
  }();
  return schema;
}

// Adds the model, then the models its relations reach, each once.
void register_schema(ModelRegistry& registry, const ModelSchema& schema);

template <class M>
void register_model(ModelRegistry& registry) {
  register_schema(registry, schema_of<M>());
}

// ---- values in and out ----

// Converts one column value into a field; the error names the model, the
// column and the expected type.
base::Status read_field(SqlValue&& v, std::int32_t& out, const ModelSchema& m, std::uint32_t f);
base::Status read_field(SqlValue&& v, std::uint32_t& out, const ModelSchema& m, std::uint32_t f);
base::Status read_field(SqlValue&& v, std::int64_t& out, const ModelSchema& m, std::uint32_t f);
base::Status read_field(SqlValue&& v, bool& out, const ModelSchema& m, std::uint32_t f);
base::Status read_field(SqlValue&& v, std::string& out, const ModelSchema& m, std::uint32_t f);
template <class T>
base::Status read_field(SqlValue&& v, std::optional<T>& out, const ModelSchema& m,
                        std::uint32_t f) {
  if (std::holds_alternative<std::monostate>(v)) {
    out.reset();
    return {};
  }
  T inner{};
  if (auto st = read_field(std::move(v), inner, m, f); !st) return st;
  out = std::move(inner);
  return {};
}

// Reads column `i` of the row a statement stands on straight into a field;
// false when the value does not fit the field (read_field on row.column(i)
// then says why), leaving `out` as it was.
bool read_column(const Statement& row, int i, std::int32_t& out);
bool read_column(const Statement& row, int i, std::uint32_t& out);
bool read_column(const Statement& row, int i, std::int64_t& out);
bool read_column(const Statement& row, int i, bool& out);
bool read_column(const Statement& row, int i, std::string& out);
template <class T>
bool read_column(const Statement& row, int i, std::optional<T>& out) {
  if (row.column_kind(i) == 0) {
    out.reset();
    return true;
  }
  T inner{};
  if (!read_column(row, i, inner)) return false;
  out = std::move(inner);
  return true;
}

inline SqlValue to_sql(std::int32_t v) { return std::int64_t{v}; }
inline SqlValue to_sql(std::uint32_t v) { return std::int64_t{v}; }
inline SqlValue to_sql(std::int64_t v) { return v; }
inline SqlValue to_sql(bool v) { return std::int64_t{v ? 1 : 0}; }
inline SqlValue to_sql(std::string v) { return v; }
template <class T>
SqlValue to_sql(std::optional<T> v) {
  if (!v) return std::monostate{};
  return to_sql(std::move(*v));
}

// Binds a field's value without copying texts; they must outlive the step.
inline void bind_field(Statement& s, int i, std::int32_t v) { s.bind_int64(i, v); }
inline void bind_field(Statement& s, int i, std::uint32_t v) { s.bind_int64(i, v); }
inline void bind_field(Statement& s, int i, std::int64_t v) { s.bind_int64(i, v); }
inline void bind_field(Statement& s, int i, bool v) { s.bind_int64(i, v ? 1 : 0); }
inline void bind_field(Statement& s, int i, const std::string& v) { s.bind_text(i, v); }
template <class T>
void bind_field(Statement& s, int i, const std::optional<T>& v) {
  if (v) {
    bind_field(s, i, *v);
  } else {
    s.bind_null(i);
  }
}

// Loads a record from one row: one value per column field in field order;
// values after those (relations) are left alone.
template <class M>
base::Status check_row_width(std::size_t values) {
  const ModelSchema& schema = schema_of<M>();
  if (values < schema.fields.size()) {
    return base::make_error("row of model " + std::string(schema.name) + " has " +
                            std::to_string(values) + " values, expected " +
                            std::to_string(schema.fields.size()));
  }
  return {};
}

template <class M>
base::Status assign_field(M& record, std::uint32_t field, SqlValue&& v);

template <class M>
base::Result<M> load_record(SqlRow&& row) {
  if (auto st = check_row_width<M>(row.size()); !st) return std::unexpected(std::move(st.error()));
  const ModelSchema& schema = schema_of<M>();
  M record{};
  base::Status st;
  std::uint32_t i = 0;
  std::apply(
      [&](const auto&... col) {
        ((st = st ? read_field(std::move(row[i]), record.*(col.member), schema, i) : st, ++i),
         ...);
      },
      ModelTraits<M>::kColumns);
  if (!st) return std::unexpected(std::move(st.error()));
  return record;
}

// The same from the row a statement stands on, read column by column into
// `record` (a default record; on an error its fields are unspecified).
template <class M>
base::Status load_record_into(const Statement& row, M& record) {
  if (auto st = check_row_width<M>(static_cast<std::size_t>(row.column_count())); !st) return st;
  int i = 0;
  const bool ok = std::apply(
      [&](const auto&... col) {
        return ((read_column(row, i, record.*(col.member)) && (++i, true)) && ...);
      },
      ModelTraits<M>::kColumns);
  if (ok) return {};
  // Only the failed column is read again, as a value, for the error.
  M scratch{};
  auto st = assign_field(scratch, static_cast<std::uint32_t>(i), row.column(i));
  return std::unexpected(st ? base::Error("unreadable column") : std::move(st.error()));
}

template <class M>
base::Result<M> load_record(const Statement& row) {
  M record{};
  if (auto st = load_record_into(row, record); !st) return std::unexpected(std::move(st.error()));
  return record;
}

// Moves a value of the field's own type into it; false, leaving both
// alone, for any other value (read_field then says why).
inline bool take_field(SqlValue& v, std::int64_t& out) {
  const auto* i = std::get_if<std::int64_t>(&v);
  if (i == nullptr) return false;
  out = *i;
  return true;
}
template <class T>
requires(std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t>)
bool take_field(SqlValue& v, T& out) {
  const auto* i = std::get_if<std::int64_t>(&v);
  if (i == nullptr || *i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      *i > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
    return false;
  }
  out = static_cast<T>(*i);
  return true;
}
inline bool take_field(SqlValue& v, bool& out) {
  const auto* i = std::get_if<std::int64_t>(&v);
  if (i == nullptr) return false;
  out = *i != 0;
  return true;
}
inline bool take_field(SqlValue& v, std::string& out) {
  auto* t = std::get_if<std::string>(&v);
  if (t == nullptr) return false;
  out = std::move(*t);
  return true;
}
template <class T>
bool take_field(SqlValue& v, std::optional<T>& out) {
  if (std::holds_alternative<std::monostate>(v)) {
    out.reset();
    return true;
  }
  T inner{};
  if (!take_field(v, inner)) return false;
  out = std::move(inner);
  return true;
}

// Writes one value into field `field` of the record.
template <class M>
base::Status assign_field(M& record, std::uint32_t field, SqlValue&& v) {
  using Setter = base::Status (*)(M&, SqlValue &&);
  // One setter per column field, indexed by field number.
  static constexpr auto kSetters = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Setter, sizeof...(I)>{[](M& r, SqlValue&& value) -> base::Status {
      return read_field(std::move(value), r.*(std::get<I>(ModelTraits<M>::kColumns).member),
                        schema_of<M>(), static_cast<std::uint32_t>(I));
    }...};
  }
  (std::make_index_sequence<column_count<M>()>{});
  if (field >= kSetters.size()) {
    return base::make_error("model " + std::string(schema_of<M>().name) + " has no column field " +
                            std::to_string(field));
  }
  return kSetters[field](record, std::move(v));
}

// The same without a status: false, leaving the record and the value alone,
// when the value does not fit the field (assign_field then says why).
template <class M>
bool try_assign_field(M& record, std::uint32_t field, SqlValue& v) {
  using Setter = bool (*)(M&, SqlValue&);
  static constexpr auto kSetters = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Setter, sizeof...(I)>{[](M& r, SqlValue& value) {
      return take_field(value, r.*(std::get<I>(ModelTraits<M>::kColumns).member));
    }...};
  }
  (std::make_index_sequence<column_count<M>()>{});
  return field < kSetters.size() && kSetters[field](record, v);
}

}  // namespace orvel::core::sql
