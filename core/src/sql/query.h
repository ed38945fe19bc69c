// Typed statements over the stored models.
//
// Every read and write of a stored record is one of these statements:
//   select   one model, a filter (true when none), an optional ordering by
//            one field and an optional limit
//   count    the rows a filter picks
//   insert   a record with a slot per column field; unset slots are null,
//            a database-assigned key is left to the database; the created
//            record comes back with the key the database gave it
//   update   assignments to one loaded record, picked by its key; when the
//            row was changed, the assigned values are written into the
//            record
// Inserts and updates learn what they need from the connection (the row
// identifier given, the rows changed) rather than from a RETURNING clause:
// SQLite runs a statement with RETURNING through a temporary result table,
// which halves the write rate, and every value written is a bound, typed
// value that the record already holds.
//   delete   the rows a filter picks
// Filters compare fields with == and != or test membership (IN) and can be
// joined with AND. Tables and columns come only from the model
// declarations and every value is a bound parameter, so no caller's text
// can change what a statement does. NULL behaves as in SQLite: != never
// picks a null, IN over an empty list picks nothing, and a descending order
// puts nulls last.
//
// The operations take an Executor (the database or an open transaction),
// hold no locks of their own, and return the database's error unchanged:
// the caller adds its context.
#pragma once

#include <array>
#include <bit>
#include <cassert>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "core/src/sql/connection.h"
#include "core/src/sql/pool.h"
#include "core/src/sql/schema.h"

namespace orvel::core::sql {

// A borrowed callable; the callee must not keep it.
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
      FunctionRef(F&& f)  // NOLINT: implicit on purpose
      : obj_(const_cast<void*>(static_cast<const void*>(&f))), call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// ---- field paths and filters ----

struct FieldPath {
  const ModelSchema* model;
  std::uint32_t field;
};

// The path of a member: path<&Thread::forum_id>().
template <auto Member>
FieldPath path() {
  constexpr std::uint32_t n = field_number<Member>();
  static_assert(n != UINT32_MAX, "not a column field of its model");
  return FieldPath{&schema_of<typename MemberOf<Member>::Model>(), n};
}

enum class CompareOp : std::uint8_t { kEq, kNe };

class FilterExpr {
 public:
  struct True {};
  struct Comparison {
    FieldPath path;
    CompareOp op;
    SqlValue value;
  };
  struct Membership {
    FieldPath path;
    std::vector<SqlValue> values;
  };
  struct Conjunction {
    std::vector<FilterExpr> operands;  // two or more
  };
  using Node = std::variant<True, Comparison, Membership, Conjunction>;

  FilterExpr() : node(True{}) {}
  // Implicit on purpose: a node is a filter.
  FilterExpr(Comparison c) : node(std::move(c)) {}   // NOLINT
  FilterExpr(Membership m) : node(std::move(m)) {}   // NOLINT
  FilterExpr(Conjunction c) : node(std::move(c)) {}  // NOLINT

  bool is_true() const { return std::holds_alternative<True>(node); }

  Node node;
};

FilterExpr path_eq_i32(FieldPath p, std::int32_t v);
FilterExpr path_ne_i32(FieldPath p, std::int32_t v);
FilterExpr path_eq_u32(FieldPath p, std::uint32_t v);
FilterExpr path_eq_i64(FieldPath p, std::int64_t v);
FilterExpr path_eq_str(FieldPath p, std::string_view v);
FilterExpr path_eq_string(FieldPath p, std::string v);
FilterExpr path_ne_str(FieldPath p, std::string_view v);
FilterExpr path_in_i32_list(FieldPath p, std::vector<std::int32_t> values);
FilterExpr path_in_i32_slice(FieldPath p, std::span<const std::int32_t> values);
FilterExpr path_in_string_list(FieldPath p, std::vector<std::string> values);
// AND of the two, flattened: true drops out, conjunctions merge in order.
FilterExpr filter_and(FilterExpr a, FilterExpr b);

// ---- statements ----

enum class Order : std::uint8_t { kAsc, kDesc };

struct SelectCore {
  FilterExpr filter;
  std::optional<std::uint32_t> order_field;
  Order order = Order::kAsc;
  std::optional<std::uint64_t> limit;
};

template <class M>
class SelectStatement {
 public:
  // Joins `f` to the current filter with AND.
  SelectStatement& filter(FilterExpr f) & {
    core_.filter = filter_and(std::move(core_.filter), std::move(f));
    return *this;
  }
  // requires: `p` is a field of M.
  SelectStatement& order_by(FieldPath p, Order order) & {
    assert(p.model == &schema_of<M>());
    core_.order_field = p.field;
    core_.order = order;
    return *this;
  }
  SelectStatement& limit(std::uint64_t rows) & {
    core_.limit = rows;
    return *this;
  }
  // The same on a temporary, which a chain hands on by moving, not copying.
  SelectStatement&& filter(FilterExpr f) && { return std::move(filter(std::move(f))); }
  SelectStatement&& order_by(FieldPath p, Order order) && { return std::move(order_by(p, order)); }
  SelectStatement&& limit(std::uint64_t rows) && { return std::move(limit(rows)); }
  const SelectCore& core() const { return core_; }
  SelectCore& core() { return core_; }

 private:
  SelectCore core_;
};

template <class M>
SelectStatement<M> select_all() {
  return SelectStatement<M>();
}

template <class M>
struct DeleteStatement {
  FilterExpr filter;
  // The rows that the select's filter picks (its order and limit are not used).
  static DeleteStatement from(SelectStatement<M> select) {
    return DeleteStatement{std::move(select.core().filter)};
  }
};

template <class M>
class InsertStatement {
 public:
  // Replaces one slot.
  template <auto Member>
  void put(typename MemberOf<Member>::Type v) {
    static_assert(std::is_same_v<typename MemberOf<Member>::Model, M>);
    record_.*Member = std::move(v);
    set_ |= std::uint64_t{1} << field_number<Member>();
  }
  const M& record() const { return record_; }
  M take_record() && { return std::move(record_); }
  bool is_set(std::uint32_t field) const { return (set_ >> field) & 1; }

 private:
  M record_{};
  std::uint64_t set_ = 0;  // bit n: slot n holds a value, else null
};

// A value given untyped, as a field number and a value of any kind.
struct Assignment {
  std::uint32_t field;
  SqlValue value;  // null for an absent optional value
};

template <class M>
class UpdateStatement {
 public:
  // The record must outlive the statement; the update writes into it.
  explicit UpdateStatement(M& record) : record_(&record) {}

  // Typed values wait in a record of their own, so that neither building
  // the statement nor writing the values back boxes them.
  template <auto Member>
  UpdateStatement& set(typename MemberOf<Member>::Type v) {
    static_assert(std::is_same_v<typename MemberOf<Member>::Model, M>);
    constexpr std::uint32_t n = field_number<Member>();
    static_assert(n < 64, "an update names at most 64 fields");
    staged_.*Member = std::move(v);
    drop_untyped(n);
    staged_fields_ |= std::uint64_t{1} << n;
    return *this;
  }
  // requires: `field` is a column field of M. The value is written as it
  // is; one that does not fit the field's type fails the reload.
  UpdateStatement& assign(std::uint32_t field, SqlValue v) {
    assert(field < schema_of<M>().fields.size() && field < 64);
    drop_untyped(field);
    staged_fields_ &= ~(std::uint64_t{1} << field);
    untyped_.push_back(Assignment{field, std::move(v)});
    return *this;
  }

  M& record() const { return *record_; }
  // A field set several times keeps its last value.
  bool empty() const { return staged_fields_ == 0 && untyped_.empty(); }
  // Bit n: field n takes its value from staged().
  std::uint64_t staged_fields() const { return staged_fields_; }
  const M& staged() const { return staged_; }
  M& staged() { return staged_; }
  std::span<Assignment> untyped() { return untyped_; }
  std::span<const Assignment> untyped() const { return untyped_; }

 private:
  void drop_untyped(std::uint32_t field) {
    if (untyped_.empty()) return;
    std::erase_if(untyped_, [field](const Assignment& a) { return a.field == field; });
  }

  M* record_;
  M staged_{};
  std::uint64_t staged_fields_ = 0;
  std::vector<Assignment> untyped_;
};

// The filter that picks one record by its key.
template <class M>
FilterExpr key_filter(const M& record) {
  const ModelSchema& s = schema_of<M>();
  using Getter = SqlValue (*)(const M&);
  // One getter per column field, indexed by field number.
  static constexpr auto kGetters = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Getter, sizeof...(I)>{[](const M& r) -> SqlValue {
      return to_sql(r.*(std::get<I>(ModelTraits<M>::kColumns).member));
    }...};
  }
  (std::make_index_sequence<column_count<M>()>{});
  return FilterExpr::Comparison{FieldPath{&s, s.key_field}, CompareOp::kEq,
                                kGetters[s.key_field](record)};
}

// ---- execution ----

// Per-field operations of a model, indexed by field number, so that an
// update walks only the fields it names.
template <class M>
struct FieldOps {
  using Bind = void (*)(Statement&, int, const M&);
  using Move = void (*)(M& to, M& from);
  using Copy = void (*)(M& to, const M& from);
  template <template <std::size_t> class Op, class Fn>
  static constexpr auto table() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<Fn, sizeof...(I)>{Op<I>::run...};
    }(std::make_index_sequence<column_count<M>()>{});
  }
  template <std::size_t I>
  static constexpr auto member() {
    return std::get<I>(ModelTraits<M>::kColumns).member;
  }
  template <std::size_t I>
  struct BindOp {
    static void run(Statement& s, int param, const M& r) { bind_field(s, param, r.*member<I>()); }
  };
  template <std::size_t I>
  struct MoveOp {
    static void run(M& to, M& from) { to.*member<I>() = std::move(from.*member<I>()); }
  };
  template <std::size_t I>
  struct CopyOp {
    static void run(M& to, const M& from) { to.*member<I>() = from.*member<I>(); }
  };
  static constexpr auto kBind = table<BindOp, Bind>();
  static constexpr auto kMove = table<MoveOp, Move>();
  static constexpr auto kCopy = table<CopyOp, Copy>();
};

// Calls f(n) for each set bit n of `mask`, lowest first.
template <class F>
void for_each_field(std::uint64_t mask, F&& f) {
  for (; mask != 0; mask &= mask - 1) f(static_cast<std::uint32_t>(std::countr_zero(mask)));
}

// Gets each row where the statement stands on it.
using RowSink = FunctionRef<base::Status(const Statement&)>;
using Binder = FunctionRef<void(Statement&)>;

// What one statement did to the database.
struct WriteOutcome {
  std::uint64_t changes = 0;           // rows inserted, updated or deleted
  std::int64_t last_insert_rowid = 0;  // the row identifier of the last insert
};

// Runs the model's insert statement (kept prepared on the connection),
// bound by `bind`.
base::Result<WriteOutcome> run_insert(Executor& db, const ModelSchema& m, Binder bind);
base::Status run_select(Executor& db, const ModelSchema& m, const SelectCore& select, RowSink sink);
base::Result<std::uint64_t> run_count(Executor& db, const ModelSchema& m, const FilterExpr& filter);
base::Result<std::uint64_t> run_delete(Executor& db, const ModelSchema& m,
                                       const FilterExpr& filter);
// Runs "UPDATE ... SET <staged fields, in field order> = ?2, ..., <untyped
// fields> = ... WHERE <key> = ?1". `bind` binds the key as parameter 1 and
// the staged values from parameter 2 on; the untyped values follow. The
// result is the number of rows changed (0 or 1).
base::Result<std::uint64_t> run_update(Executor& db, const ModelSchema& m, std::uint64_t staged_fields,
                                       std::span<const Assignment> untyped, Binder bind);

template <class M>
base::Result<std::vector<M>> exec_query(Executor& db, SelectStatement<M> select) {
  std::vector<M> out;
  auto st =
      run_select(db, schema_of<M>(), select.core(), [&](const Statement& row) -> base::Status {
        // Loaded in place: a record is a dozen fields, most of them texts.
        auto st = load_record_into(row, out.emplace_back());
        if (!st) out.pop_back();
        return st;
      });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

template <class M>
base::Result<std::uint64_t> exec_count(Executor& db, const SelectStatement<M>& select) {
  return run_count(db, schema_of<M>(), select.core().filter);
}

template <class M>
base::Result<std::uint64_t> exec_delete(Executor& db, const DeleteStatement<M>& del) {
  return run_delete(db, schema_of<M>(), del.filter);
}

// The created record: every field the value bound for it (null where the
// slot was left unset), and a database-assigned key as the database gave it.
template <class M>
base::Result<M> exec_insert(Executor& db, InsertStatement<M> insert) {
  const ModelSchema& s = schema_of<M>();
  auto outcome = run_insert(db, s, [&](Statement& stmt) {
    int param = 0;
    for (std::uint32_t i = 0; i < s.fields.size(); ++i) {
      if (s.fields[i].db_assigned) continue;
      if (insert.is_set(i)) {
        FieldOps<M>::kBind[i](stmt, ++param, insert.record());
      } else {
        stmt.bind_null(++param);
      }
    }
  });
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  M created = std::move(insert).take_record();
  if (s.fields[s.key_field].db_assigned) {
    if (auto st = assign_field(created, s.key_field, SqlValue(outcome->last_insert_rowid)); !st) {
      return std::unexpected(std::move(st.error()));
    }
  }
  return created;
}

// Writes the update's values into its record: the staged ones, then the
// untyped ones in order, stopping at the first untyped value of the wrong
// type (fields written before it keep their new values). The values are
// moved out when `take` is set, else copied.
template <class M>
base::Status reload_after_update(UpdateStatement<M>& update, bool take) {
  M& record = update.record();
  for_each_field(update.staged_fields(), [&](std::uint32_t f) {
    if (take) {
      FieldOps<M>::kMove[f](record, update.staged());
    } else {
      FieldOps<M>::kCopy[f](record, update.staged());
    }
  });
  for (auto& a : update.untyped()) {
    SqlValue copy;
    SqlValue& v = take ? a.value : (copy = a.value);
    if (!try_assign_field(record, a.field, v)) return assign_field(record, a.field, std::move(v));
  }
  return {};
}

template <class M>
base::Status run_update_statement(Executor& db, UpdateStatement<M>& update, bool take) {
  if (update.empty()) return {};
  const ModelSchema& s = schema_of<M>();
  auto changed = run_update(db, s, update.staged_fields(), update.untyped(), [&](Statement& stmt) {
    FieldOps<M>::kBind[s.key_field](stmt, 1, update.record());
    int param = 1;
    for_each_field(update.staged_fields(),
                   [&](std::uint32_t f) { FieldOps<M>::kBind[f](stmt, ++param, update.staged()); });
  });
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed == 0) return {};
  return reload_after_update(update, take);
}

// An update of a row that no longer exists changes nothing and succeeds; a
// failed update leaves the record as it was. The statement is taken over
// (its values move into the record) or, when passed as an lvalue, left as
// it was.
template <class M>
base::Status exec_update(Executor& db, UpdateStatement<M>&& update) {
  return run_update_statement(db, update, true);
}
template <class M>
base::Status exec_update(Executor& db, const UpdateStatement<M>& update) {
  // Only the values are read; they are copied into the record.
  return run_update_statement(db, const_cast<UpdateStatement<M>&>(update), false);
}

}  // namespace orvel::core::sql
