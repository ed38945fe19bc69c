/*
 * Builds the SQL text for typed select, count, delete and update statements and runs it through
 * the connection's cached prepared statements. A filter is a tree of FilterExpr nodes:
 * always-true, comparison, membership and conjunction. SqlWriter walks the tree, appending SQL and
 * pushing each value into a parameter vector. Each placeholder is written as ?N from the value's
 * position in that vector, so a binder can bind params[i] at i + 1. run_cached prepares or reuses
 * the statement, binds it, feeds every result row to a sink, and returns the connection's change
 * count and last rowid.
 */
#include "core/src/storage/db/query.h"

#include <limits>

#include "base/json.h"

namespace orvel::core::storage::db {
namespace {

// Membership lists up to this length become "IN (?, ?, ...)"; longer ones
// are bound as one JSON array read through json_each, so that no list can
// run into SQLite's limit on bound parameters.
constexpr std::size_t kInlineListLimit = 64;

// Packs a field, an operator and a value into a comparison node; every typed path_* helper below
// ends here or in a membership node.
FilterExpr compare(FieldPath p, CompareOp op, SqlValue v) {
  return FilterExpr::Comparison{p, op, std::move(v)};
}

// Appends the SQL of a filter and its parameters; parameters are numbered
// by their position in `params`.
class SqlWriter {
 public:
  // Parameters are numbered after `first_number` - 1 parameters bound elsewhere.
  SqlWriter(const ModelSchema& m, std::string& sql, std::vector<SqlValue>& params, std::size_t first_number = 1)
      : m_(m), sql_(sql), params_(params), offset_(first_number - 1) {}

  // Dispatches on the node's alternative to the write_node overload for that kind.
  void write(const FilterExpr& f) {
    std::visit([this](const auto& node) { write_node(node); }, f.node);
  }

  // The number is offset_ plus the new vector size: with first_number 3 (offset_ 2) and an empty
  // vector, the first value is written as "?3".
  void param(SqlValue v) {
    params_.push_back(std::move(v));
    sql_ += '?';
    sql_ += std::to_string(offset_ + params_.size());
  }

 private:
  // The path must belong to this schema and index one of its fields; column names are taken
  // already quoted.
  const std::string& column(const FieldPath& p) {
    assert(p.model == &m_ && p.field < m_.fields.size());
    return m_.quoted_columns[p.field];
  }

  // "1" is SQL true, so an always-true node still reads as a valid condition inside a conjunction.
  void write_node(const FilterExpr::True&) { sql_ += '1'; }

  void write_node(const FilterExpr::Comparison& c) {
    sql_ += column(c.path);
    sql_ += c.op == CompareOp::kEq ? " = " : " != ";
    param(c.value);
  }

  // Three values write "col IN (?1, ?2, ?3)"; 65 values write "col IN (SELECT value FROM
  // json_each(?1))" with one JSON array text bound. An empty list writes "IN ()", which SQLite
  // accepts as matching nothing.
  void write_node(const FilterExpr::Membership& in) {
    sql_ += column(in.path);
    if (in.values.size() <= kInlineListLimit) {
      sql_ += " IN (";
      for (std::size_t i = 0; i < in.values.size(); ++i) {
        if (i) sql_ += ", ";
        param(in.values[i]);
      }
      sql_ += ')';
      return;
    }
    std::string json = "[";
    for (std::size_t i = 0; i < in.values.size(); ++i) {
      if (i) json += ',';
      const SqlValue& v = in.values[i];
      // Integers go in as JSON numbers and strings are escaped as JSON strings. Any other value
      // becomes JSON null, which json_each yields as NULL, and IN never matches a NULL.
      if (const auto* n = std::get_if<std::int64_t>(&v)) {
        json += std::to_string(*n);
      } else if (const auto* s = std::get_if<std::string>(&v)) {
        base::append_json_string(json, *s);
      } else {
        json += "null";
      }
    }
    json += ']';
    sql_ += " IN (SELECT value FROM json_each(";
    param(std::move(json));
    sql_ += "))";
  }

  // The parentheses keep the conjunction one term wherever it is nested.
  void write_node(const FilterExpr::Conjunction& all) {
    sql_ += '(';
    for (std::size_t i = 0; i < all.operands.size(); ++i) {
      if (i) sql_ += " AND ";
      write(all.operands[i]);
    }
    sql_ += ')';
  }

  const ModelSchema& m_;
  std::string& sql_;
  std::vector<SqlValue>& params_;
  std::size_t offset_;
};

void write_where(const ModelSchema& m, const FilterExpr& f, std::string& sql,
                 std::vector<SqlValue>& params, std::size_t first_number = 1) {
  // An always-true filter adds no WHERE clause at all.
  if (f.is_true()) return;
  sql += " WHERE ";
  SqlWriter(m, sql, params, first_number).write(f);
}

base::Result<WriteOutcome> run_with_params(Executor& db, const std::string& sql,
                                           const std::vector<SqlValue>& params, RowSink sink) {
  return run_cached(
      db, sql,
      [&](Statement& stmt) {
        // Binds params[i] at index i + 1, matching the numbering SqlWriter used with first_number
        // 1.
        for (std::size_t i = 0; i < params.size(); ++i) stmt.bind(static_cast<int>(i + 1), params[i]);
      },
      sink);
}

// The text of a statement is only needed until it is prepared (or found
// prepared); one buffer per thread keeps its capacity from call to call.
std::string& sql_buffer() {
  // The buffer is cleared on every call, so each run_* call starts from empty text and reuses the
  // capacity left by the previous one.
  thread_local std::string buffer;
  buffer.clear();
  return buffer;
}

}  // namespace

FilterExpr path_eq_i32(FieldPath p, std::int32_t v) { return compare(p, CompareOp::kEq, to_sql(v)); }
FilterExpr path_ne_i32(FieldPath p, std::int32_t v) { return compare(p, CompareOp::kNe, to_sql(v)); }
FilterExpr path_eq_u32(FieldPath p, std::uint32_t v) { return compare(p, CompareOp::kEq, to_sql(v)); }
FilterExpr path_eq_i64(FieldPath p, std::int64_t v) { return compare(p, CompareOp::kEq, to_sql(v)); }
FilterExpr path_eq_str(FieldPath p, std::string_view v) {
  return compare(p, CompareOp::kEq, std::string(v));
}
FilterExpr path_eq_string(FieldPath p, std::string v) {
  return compare(p, CompareOp::kEq, std::move(v));
}
FilterExpr path_ne_str(FieldPath p, std::string_view v) {
  return compare(p, CompareOp::kNe, std::string(v));
}

FilterExpr path_in_i32_list(FieldPath p, std::vector<std::int32_t> values) {
  // The vector stays alive for the whole call, so the span version can read it in place.
  return path_in_i32_slice(p, values);
}

FilterExpr path_in_i32_slice(FieldPath p, std::span<const std::int32_t> values) {
  FilterExpr::Membership in{p, {}};
  in.values.reserve(values.size());
  for (std::int32_t v : values) in.values.push_back(to_sql(v));
  return in;
}

FilterExpr path_in_string_list(FieldPath p, std::vector<std::string> values) {
  FilterExpr::Membership in{p, {}};
  in.values.reserve(values.size());
  // The strings are moved out of the by-value vector rather than copied.
  for (auto& v : values) in.values.push_back(std::move(v));
  return in;
}

// Drops always-true operands and flattens conjunctions instead of nesting them. (a AND b) with c
// gives (a AND b AND c). a with (b AND c) appends a to the right-hand conjunction, giving (b AND c
// AND a), so the operand order can change.
FilterExpr filter_and(FilterExpr a, FilterExpr b) {
  if (a.is_true()) return b;
  if (b.is_true()) return a;
  auto* ca = std::get_if<FilterExpr::Conjunction>(&a.node);
  auto* cb = std::get_if<FilterExpr::Conjunction>(&b.node);
  if (ca != nullptr && cb != nullptr) {
    for (auto& op : cb->operands) ca->operands.push_back(std::move(op));
    return a;
  }
  if (ca != nullptr) {
    ca->operands.push_back(std::move(b));
    return a;
  }
  if (cb != nullptr) {
    cb->operands.push_back(std::move(a));
    return b;
  }
  FilterExpr::Conjunction both;
  both.operands.push_back(std::move(a));
  both.operands.push_back(std::move(b));
  return both;
}

base::Result<WriteOutcome> run_cached(Executor& db, const std::string& sql, Binder bind, RowSink sink) {
  auto conn = db.connection();
  if (!conn) return std::unexpected(std::move(conn.error()));
  // A failure to get a connection, to prepare, to step, or in the sink stops the run and returns
  // that error unchanged.
  auto stmt = (*conn)->prepare_cached(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  bind(*stmt);
  SqlRow row;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    // The one SqlRow is moved into the sink and then read into again for the next row.
    stmt->read_row(row);
    if (auto st = sink(std::move(row)); !st) return std::unexpected(std::move(st.error()));
  }
  return WriteOutcome{(*conn)->changes(), (*conn)->last_insert_rowid()};
}

base::Status run_select(Executor& db, const ModelSchema& m, const SelectCore& select, RowSink sink) {
  std::string& sql = sql_buffer();
  sql += "SELECT ";
  sql += m.column_list;
  sql += " FROM ";
  sql += m.quoted_table;
  std::vector<SqlValue> params;
  write_where(m, select.filter, sql, params);
  if (select.order_field) {
    assert(*select.order_field < m.fields.size());
    sql += " ORDER BY ";
    sql += m.quoted_columns[*select.order_field];
    sql += select.order == Order::kDesc ? " DESC" : " ASC";
  }
  if (select.limit) {
    sql += " LIMIT ";
    // SQLite integers are signed 64-bit, so the limit is clamped: a limit of UINT64_MAX is bound
    // as 9223372036854775807.
    const std::uint64_t cap = std::numeric_limits<std::int64_t>::max();
    // The limit takes the next number after the filter's values: with one filter value already in
    // params it is bound as ?2.
    SqlWriter(m, sql, params).param(static_cast<std::int64_t>(std::min(*select.limit, cap)));
  }
  auto done = run_with_params(db, sql, params, sink);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

base::Result<std::uint64_t> run_count(Executor& db, const ModelSchema& m, const FilterExpr& filter) {
  std::string& sql = sql_buffer();
  sql += "SELECT COUNT(*) FROM ";
  sql += m.quoted_table;
  std::vector<SqlValue> params;
  write_where(m, filter, sql, params);
  std::uint64_t count = 0;
  auto st = run_with_params(db, sql, params, [&](SqlRow&& row) -> base::Status {
    if (!row.empty()) {
      // Only a positive integer in the first column is taken; a missing or non-integer value
      // leaves the count at 0.
      if (const auto* n = std::get_if<std::int64_t>(&row[0]); n != nullptr && *n > 0) {
        count = static_cast<std::uint64_t>(*n);
      }
    }
    return {};
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return count;
}

base::Result<std::uint64_t> run_delete(Executor& db, const ModelSchema& m, const FilterExpr& filter) {
  std::string& sql = sql_buffer();
  sql += "DELETE FROM ";
  sql += m.quoted_table;
  std::vector<SqlValue> params;
  write_where(m, filter, sql, params);
  auto done = run_with_params(db, sql, params, [](SqlRow&&) -> base::Status { return {}; });
  if (!done) return std::unexpected(std::move(done.error()));
  // The number of rows the connection reports as changed by the DELETE.
  return done->changes;
}

base::Result<std::uint64_t> run_update(Executor& db, const ModelSchema& m,
                                       const std::vector<Assignment>& assignments, const FilterExpr& key) {
  // The assigned values are bound in place as ?1..?n; the key's follow.
  std::string& sql = sql_buffer();
  sql += "UPDATE ";
  sql += m.quoted_table;
  sql += " SET ";
  for (std::size_t i = 0; i < assignments.size(); ++i) {
    assert(assignments[i].field < m.fields.size());
    if (i) sql += ", ";
    sql += m.quoted_columns[assignments[i].field];
    // With two assignments and a key comparison the text reads "SET a = ?1, b = ?2 WHERE k = ?3",
    // because the key is written with first_number n + 1.
    sql += " = ?";
    sql += std::to_string(i + 1);
  }
  std::vector<SqlValue> key_params;
  write_where(m, key, sql, key_params, assignments.size() + 1);
  auto done = run_cached(
      db, sql,
      [&](Statement& stmt) {
        int n = 0;
        // The binding order (assignments first, then key values) must match the numbering written
        // above.
        for (const auto& a : assignments) stmt.bind(++n, a.value);
        for (const auto& v : key_params) stmt.bind(++n, v);
      },
      [](SqlRow&&) -> base::Status { return {}; });
  if (!done) return std::unexpected(std::move(done.error()));
  return done->changes;
}

}  // namespace orvel::core::storage::db
