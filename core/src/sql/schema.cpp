/*
 * Builds the SQL fragments of a model schema, keeps the registry of known models, and turns SQLite
 * values into typed fields. finish_schema runs on a filled-in schema to quote its table and
 * columns and assemble the column list and the insert statement. register_schema adds a schema,
 * then lets each relation register its target model. The read_field overloads convert an already
 * fetched value and return an error naming the model and column. The read_column overloads read
 * straight from a statement row and only answer true or false.
 */
#include "core/src/sql/schema.h"

#include <limits>

namespace orvel::core::sql {
namespace {

// Wraps the name in double quotes and doubles any quote inside it, so a"b becomes "a""b" and
// cannot close the identifier early.
std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

base::Status type_error(const ModelSchema& m, std::uint32_t f, const SqlValue& found) {
  const FieldSchema& field = m.fields[f];
  return base::make_error(
      "column \"" + std::string(field.name) + "\" of model " + std::string(m.name) + ": expected " +
      std::string(value_type_name(field.type)) + ", found " + std::string(sql_value_kind(found)));
}

template <class T>
base::Status narrow_integer(std::int64_t i, T& out, const ModelSchema& m, std::uint32_t f) {
  // An int64 target needs no check. For int32, 3000000000 is above 2147483647, and for uint32, -1
  // is below 0; both give an error instead of wrapping.
  if constexpr (!std::is_same_v<T, std::int64_t>) {
    if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        i > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
      return base::make_error("column \"" + std::string(m.fields[f].name) + "\" of model " +
                              std::string(m.name) + ": value " + std::to_string(i) +
                              " out of range for " +
                              std::string(value_type_name(m.fields[f].type)));
    }
  }
  out = static_cast<T>(i);
  return {};
}

template <class T>
base::Status read_integer(SqlValue&& v, T& out, const ModelSchema& m, std::uint32_t f) {
  const auto* i = std::get_if<std::int64_t>(&v);
  // Any kind other than an integer is a type error, null included; nullable fields catch null
  // earlier, in the optional overload.
  if (i == nullptr) return type_error(m, f, v);
  return narrow_integer(*i, out, m, f);
}

template <class T>
bool read_integer_column(const Statement& row, int i, T& out) {
  std::int64_t v = 0;
  if (!row.read_int64(i, v)) return false;
  // Same range test as narrow_integer but without a message, and `out` keeps its old value on
  // failure.
  if constexpr (!std::is_same_v<T, std::int64_t>) {
    if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
      return false;
    }
  }
  out = static_cast<T>(v);
  return true;
}

}  // namespace

std::string_view value_type_name(ValueType t) {
  switch (t) {
    case ValueType::kInt32:
      return "int32";
    case ValueType::kUInt32:
      return "uint32";
    case ValueType::kInt64:
      return "int64";
    case ValueType::kBool:
      return "bool";
    case ValueType::kText:
      return "text";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

void finish_schema(ModelSchema& s) {
  s.quoted_table = quote_identifier(s.table);
  // Clearing first lets the schema be finished again without doubling its columns.
  s.quoted_columns.clear();
  s.column_list.clear();
  for (const auto& f : s.fields) {
    s.quoted_columns.push_back(quote_identifier(f.name));
    if (!s.column_list.empty()) s.column_list += ", ";
    s.column_list += s.quoted_columns.back();
  }
  std::string names;
  std::string marks;
  int n = 0;
  for (std::size_t i = 0; i < s.fields.size(); ++i) {
    // Database-assigned fields get no column or placeholder, and placeholders count only the kept
    // fields. With fields id (db-assigned), name and age, the result is INSERT INTO "t" ("name",
    // "age") VALUES (?1, ?2).
    if (s.fields[i].db_assigned) continue;
    if (n > 0) {
      names += ", ";
      marks += ", ";
    }
    names += s.quoted_columns[i];
    marks += '?';
    marks += std::to_string(++n);
  }
  s.insert_sql = "INSERT INTO " + s.quoted_table + " (" + names + ") VALUES (" + marks + ")";
}

bool ModelRegistry::add(const ModelSchema& schema) {
  // Duplicates are found by model name, with a linear scan.
  if (contains(schema.name)) return false;
  models_.push_back(&schema);
  return true;
}

bool ModelRegistry::contains(std::string_view name) const {
  for (const auto* m : models_) {
    if (m->name == name) return true;
  }
  return false;
}

void register_schema(ModelRegistry& registry, const ModelSchema& schema) {
  // Stopping on an already known model ends the walk when two models reach each other, such as a
  // has-many and its belongs-to inverse.
  if (!registry.add(schema)) return;
  for (const auto& rel : schema.relations) {
    if (rel.register_target != nullptr) rel.register_target(registry);
  }
}

base::Status read_field(SqlValue&& v, std::int32_t& out, const ModelSchema& m, std::uint32_t f) {
  return read_integer(std::move(v), out, m, f);
}
base::Status read_field(SqlValue&& v, std::uint32_t& out, const ModelSchema& m, std::uint32_t f) {
  return read_integer(std::move(v), out, m, f);
}
base::Status read_field(SqlValue&& v, std::int64_t& out, const ModelSchema& m, std::uint32_t f) {
  return read_integer(std::move(v), out, m, f);
}

base::Status read_field(SqlValue&& v, bool& out, const ModelSchema& m, std::uint32_t f) {
  const auto* i = std::get_if<std::int64_t>(&v);
  if (i == nullptr) return type_error(m, f, v);
  // Any non-zero integer, such as 2 or -1, reads as true.
  out = *i != 0;
  return {};
}

base::Status read_field(SqlValue&& v, std::string& out, const ModelSchema& m, std::uint32_t f) {
  auto* s = std::get_if<std::string>(&v);
  if (s == nullptr) return type_error(m, f, v);
  // Moves the text out instead of copying it; `v` is left holding a moved-from string.
  out = std::move(*s);
  return {};
}

bool read_column(const Statement& row, int i, std::int32_t& out) {
  return read_integer_column(row, i, out);
}
bool read_column(const Statement& row, int i, std::uint32_t& out) {
  return read_integer_column(row, i, out);
}
bool read_column(const Statement& row, int i, std::int64_t& out) {
  return read_integer_column(row, i, out);
}

bool read_column(const Statement& row, int i, bool& out) {
  std::int64_t v = 0;
  // Reads as in the integer case but with no range test, since every int64 maps to a bool.
  if (!row.read_int64(i, v)) return false;
  out = v != 0;
  return true;
}

bool read_column(const Statement& row, int i, std::string& out) { return row.read_text(i, out); }

}  // namespace orvel::core::sql
