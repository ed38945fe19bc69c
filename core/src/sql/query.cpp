#include "core/src/sql/query.h"

#include <bit>
#include <cstring>
#include <limits>
#include <list>

#include "base/json.h"

namespace orvel::core::sql {
namespace {

// Membership lists up to this length become "IN (?, ?, ...)"; longer ones
// are bound as one JSON array read through json_each, so that no list can
// run into SQLite's limit on bound parameters.
constexpr std::size_t kInlineListLimit = 64;

FilterExpr compare(FieldPath p, CompareOp op, SqlValue v) {
  return FilterExpr::Comparison{p, op, std::move(v)};
}

// Renders one statement. Every pass collects the parameters (pointers to
// the caller's values; values built here, such as a JSON list, are kept in
// `owned`) and the statement's shape key: the model, the kind of statement
// and the structure of its filter, which decide the SQL text completely.
// The text itself is written only when `sql` is given, that is the first
// time a connection meets the shape; after that the prepared statement is
// found by its key and only rebound.
class Renderer {
 public:
  Renderer(const ModelSchema& m, char kind, std::string* sql, std::string& key,
           std::vector<const SqlValue*>& params, std::list<SqlValue>& owned)
      : m_(m), sql_(sql), key_(key), params_(params), owned_(owned) {
    key_ += kind;
    const auto* self = &m_;
    key_.append(reinterpret_cast<const char*>(&self), sizeof self);
  }

  void text(std::string_view t) {
    if (sql_) *sql_ += t;
  }
  void shape(char c) { key_ += c; }
  const std::string& column(std::uint32_t field) const {
    assert(field < m_.fields.size());
    return m_.quoted_columns[field];
  }

  void param(const SqlValue& v) {
    params_.push_back(&v);
    if (sql_) {
      *sql_ += '?';
      *sql_ += std::to_string(params_.size());
    }
  }

  void where(const FilterExpr& f) {
    if (f.is_true()) return;
    text(" WHERE ");
    filter(f);
  }

  void filter(const FilterExpr& f) {
    std::visit([this](const auto& node) { write_node(node); }, f.node);
  }

 private:
  void field(const FieldPath& p) {
    assert(p.model == &m_);
    shape(static_cast<char>(p.field));
    text(column(p.field));
  }

  void write_node(const FilterExpr::True&) {
    shape('t');
    text("1");
  }

  void write_node(const FilterExpr::Comparison& c) {
    shape(c.op == CompareOp::kEq ? '=' : '!');
    field(c.path);
    text(c.op == CompareOp::kEq ? " = " : " != ");
    param(c.value);
  }

  void write_node(const FilterExpr::Membership& in) {
    if (in.values.size() <= kInlineListLimit) {
      shape('i');
      shape(static_cast<char>(in.values.size()));
      field(in.path);
      text(" IN (");
      for (std::size_t i = 0; i < in.values.size(); ++i) {
        if (i) text(", ");
        param(in.values[i]);
      }
      text(")");
      return;
    }
    shape('j');
    field(in.path);
    std::string json = "[";
    for (std::size_t i = 0; i < in.values.size(); ++i) {
      if (i) json += ',';
      const SqlValue& v = in.values[i];
      if (const auto* n = std::get_if<std::int64_t>(&v)) {
        json += std::to_string(*n);
      } else if (const auto* t = std::get_if<std::string>(&v)) {
        base::append_json_string(json, *t);
      } else {
        json += "null";
      }
    }
    json += ']';
    text(" IN (SELECT value FROM json_each(");
    param(owned_.emplace_back(std::move(json)));
    text("))");
  }

  void write_node(const FilterExpr::Conjunction& all) {
    shape('(');
    text("(");
    for (std::size_t i = 0; i < all.operands.size(); ++i) {
      if (i) text(" AND ");
      filter(all.operands[i]);
    }
    shape(')');
    text(")");
  }

  const ModelSchema& m_;
  std::string* sql_;
  std::string& key_;
  std::vector<const SqlValue*>& params_;
  std::list<SqlValue>& owned_;
};

using Render = FunctionRef<void(Renderer&)>;

constexpr std::uint64_t kAnyRows = std::numeric_limits<std::uint64_t>::max();

// Steps through the rows, at most `max_rows` of them: once the caller has
// every row the statement can give, one more step would only find the end.
base::Result<WriteOutcome> step_all(Connection& conn, Statement& stmt, RowSink sink,
                                    std::uint64_t max_rows = kAnyRows) {
  for (std::uint64_t rows = 0; rows < max_rows;) {
    auto more = stmt.step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (auto st = sink(stmt); !st) return std::unexpected(std::move(st.error()));
    ++rows;
  }
  return WriteOutcome{conn.changes(), conn.last_insert_rowid()};
}

// True when the filter compares the model's key with == (alone or as one
// operand of an AND): every table's key is its primary key, so such a
// filter picks at most one row.
bool picks_by_key(const ModelSchema& m, const FilterExpr& f) {
  const auto is_key_eq = [&m](const FilterExpr& e) {
    const auto* c = std::get_if<FilterExpr::Comparison>(&e.node);
    return c != nullptr && c->op == CompareOp::kEq && c->path.field == m.key_field;
  };
  if (is_key_eq(f)) return true;
  if (const auto* all = std::get_if<FilterExpr::Conjunction>(&f.node)) {
    for (const auto& op : all->operands) {
      if (is_key_eq(op)) return true;
    }
  }
  return false;
}

// Runs the statement of shape `key` that `render` describes (its text is
// written only when the connection meets the shape for the first time),
// bound with `params` in order, on a connection of `db`.
base::Result<WriteOutcome> run_keyed(Executor& db, const ModelSchema& m, char kind, std::string_view key,
                                     Render render, std::span<const SqlValue* const> params, RowSink sink,
                                     std::uint64_t max_rows) {
  auto conn = db.connection();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto stmt = (*conn)->prepare_cached(key, [&](std::string& sql) {
    std::string unused_key;
    std::vector<const SqlValue*> unused_params;
    std::list<SqlValue> unused_owned;
    Renderer writer(m, kind, &sql, unused_key, unused_params, unused_owned);
    render(writer);
  });
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  for (std::size_t i = 0; i < params.size(); ++i) stmt->bind(static_cast<int>(i + 1), *params[i]);
  return step_all(**conn, *stmt, sink, max_rows);
}

// Runs the statement that `render` describes on a connection of `db`.
base::Result<WriteOutcome> run_rendered(Executor& db, const ModelSchema& m, char kind,
                                        Render render, RowSink sink,
                                        std::uint64_t max_rows = kAnyRows) {
  // The key and the parameter list are needed only until the statement is
  // found and bound; one of each per thread keeps its capacity.
  thread_local std::string key;
  thread_local std::vector<const SqlValue*> params;
  key.clear();
  params.clear();
  std::list<SqlValue> owned;  // bound values built here; they must outlive the steps
  Renderer collect(m, kind, nullptr, key, params, owned);
  render(collect);
  return run_keyed(db, m, kind, key, render, params, sink, max_rows);
}

constexpr auto no_rows = [](const Statement&) -> base::Status { return {}; };

}  // namespace

FilterExpr path_eq_i32(FieldPath p, std::int32_t v) {
  return compare(p, CompareOp::kEq, to_sql(v));
}
FilterExpr path_ne_i32(FieldPath p, std::int32_t v) {
  return compare(p, CompareOp::kNe, to_sql(v));
}
FilterExpr path_eq_u32(FieldPath p, std::uint32_t v) {
  return compare(p, CompareOp::kEq, to_sql(v));
}
FilterExpr path_eq_i64(FieldPath p, std::int64_t v) {
  return compare(p, CompareOp::kEq, to_sql(v));
}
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
  for (auto& v : values) in.values.push_back(std::move(v));
  return in;
}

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

base::Result<WriteOutcome> run_insert(Executor& db, const ModelSchema& m, Binder bind) {
  auto conn = db.connection();
  if (!conn) return std::unexpected(std::move(conn.error()));
  std::string key = "I";
  const auto* self = &m;
  key.append(reinterpret_cast<const char*>(&self), sizeof self);
  auto stmt = (*conn)->prepare_cached(key, [&](std::string& sql) { sql = m.insert_sql; });
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  bind(*stmt);
  return step_all(**conn, *stmt, no_rows);
}

base::Status run_select(Executor& db, const ModelSchema& m, const SelectCore& select,
                        RowSink sink) {
  const SqlValue limit = select.limit
                             ? SqlValue(static_cast<std::int64_t>(std::min<std::uint64_t>(
                                   *select.limit, std::numeric_limits<std::int64_t>::max())))
                             : SqlValue();
  const auto render = [&](Renderer& r) {
    r.text("SELECT ");
    r.text(m.column_list);
    r.text(" FROM ");
    r.text(m.quoted_table);
    r.where(select.filter);
    if (select.order_field) {
      r.shape(select.order == Order::kDesc ? 'd' : 'a');
      r.shape(static_cast<char>(*select.order_field));
      r.text(" ORDER BY ");
      r.text(r.column(*select.order_field));
      r.text(select.order == Order::kDesc ? " DESC" : " ASC");
    }
    if (select.limit) {
      r.shape('l');
      r.text(" LIMIT ");
      r.param(limit);
    }
  };
  base::Result<WriteOutcome> done;
  if (const auto* by_key = std::get_if<FilterExpr::Comparison>(&select.filter.node);
      by_key != nullptr && by_key->op == CompareOp::kEq && by_key->path.field == m.key_field &&
      !select.order_field && !select.limit) {
    // Loading one record by its key is the commonest statement: its shape
    // is known without a rendering pass. The key is the one the renderer
    // gives this shape, so both find the same prepared statement.
    assert(by_key->path.model == &m);
    const auto* self = &m;
    char key[sizeof self + 3];
    key[0] = 'S';
    std::memcpy(key + 1, &self, sizeof self);
    key[1 + sizeof self] = '=';
    key[2 + sizeof self] = static_cast<char>(m.key_field);
    const SqlValue* param = &by_key->value;
    done = run_keyed(db, m, 'S', std::string_view(key, sizeof key), render, std::span(&param, 1), sink, 1);
  } else {
    done = run_rendered(db, m, 'S', render, sink,
                        picks_by_key(m, select.filter) ? 1 : select.limit.value_or(kAnyRows));
  }
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

base::Result<std::uint64_t> run_count(Executor& db, const ModelSchema& m,
                                      const FilterExpr& filter) {
  std::uint64_t count = 0;
  auto done = run_rendered(
      db, m, 'C',
      [&](Renderer& r) {
        r.text("SELECT COUNT(*) FROM ");
        r.text(m.quoted_table);
        r.where(filter);
      },
      [&](const Statement& row) -> base::Status {
        const SqlValue n = row.column(0);
        if (const auto* i = std::get_if<std::int64_t>(&n); i != nullptr && *i > 0) {
          count = static_cast<std::uint64_t>(*i);
        }
        return {};
      });
  if (!done) return std::unexpected(std::move(done.error()));
  return count;
}

base::Result<std::uint64_t> run_delete(Executor& db, const ModelSchema& m,
                                       const FilterExpr& filter) {
  auto done = run_rendered(
      db, m, 'D',
      [&](Renderer& r) {
        r.text("DELETE FROM ");
        r.text(m.quoted_table);
        r.where(filter);
      },
      no_rows);
  if (!done) return std::unexpected(std::move(done.error()));
  return done->changes;
}

base::Result<std::uint64_t> run_update(Executor& db, const ModelSchema& m, std::uint64_t staged_fields,
                                       std::span<const Assignment> untyped, Binder bind) {
  // The shape: the model, the staged fields as a mask, the untyped fields in
  // order. One per thread keeps its capacity.
  thread_local std::string key;
  key.assign(1, 'U');
  const auto* self = &m;
  key.append(reinterpret_cast<const char*>(&self), sizeof self);
  key.append(reinterpret_cast<const char*>(&staged_fields), sizeof staged_fields);
  for (const auto& a : untyped) key += static_cast<char>(a.field);

  auto conn = db.connection();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto stmt = (*conn)->prepare_cached(key, [&](std::string& sql) {
    sql = "UPDATE ";
    sql += m.quoted_table;
    sql += " SET ";
    int param = 1;
    const auto assign = [&](std::uint32_t field) {
      assert(field < m.fields.size());
      if (param > 1) sql += ", ";
      sql += m.quoted_columns[field];
      sql += " = ?";
      sql += std::to_string(++param);
    };
    for (std::uint32_t f = 0; f < 64; ++f) {
      if (staged_fields >> f & 1) assign(f);
    }
    for (const auto& a : untyped) assign(a.field);
    sql += " WHERE ";
    sql += m.quoted_columns[m.key_field];
    sql += " = ?1";
  });
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  bind(*stmt);
  int param = 1 + std::popcount(staged_fields);
  for (const auto& a : untyped) stmt->bind(++param, a.value);
  auto done = step_all(**conn, *stmt, no_rows);
  if (!done) return std::unexpected(std::move(done.error()));
  return done->changes;
}

}  // namespace orvel::core::sql
