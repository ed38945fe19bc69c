/*
 * Tests how filter_and joins filter expressions, with no database involved. A sample record gets
 * ModelTraits so that path<> can name its fields. shape() renders any FilterExpr as short text, so
 * each joined result can be compared with a string. The cases show that empty (true) operands
 * vanish, nested ands are flattened, and operand order is kept.
 */
#include "core/src/sql/query.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

namespace orvel::core::sql {
namespace {

// A record to build filters over; no table stands behind it.
struct FilterSample {
  std::int32_t id = 0;
  std::string title;
  std::uint32_t reply_count = 0;
  std::int32_t forum_id = 0;
};

}  // namespace

// Registers FilterSample as a model with `id` as key and no relations, which is enough for path<>
// to resolve fields.
template <>
struct ModelTraits<FilterSample> {
  using M = FilterSample;
  static constexpr std::string_view kName = "FilterSample";
  static constexpr std::string_view kTable = "filter_samples";
  static constexpr auto kColumns =
      std::make_tuple(column("id", &M::id, kKey), column("title", &M::title),
                      column("reply_count", &M::reply_count), column("forum_id", &M::forum_id));
  static std::vector<RelationSchema> relations() { return {}; }
};

namespace {

// ---- filter joining (no database) ----

std::string shape(const FilterExpr& f) {
  // Walks the variant node: true prints "true", a comparison prints its field name and operator, a
  // membership prints the field and its value count, and an and node recurses into its operands.
  return std::visit(
      [](const auto& n) -> std::string {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, FilterExpr::True>) {
          return "true";
        } else if constexpr (std::is_same_v<N, FilterExpr::Comparison>) {
          return std::string(n.path.model->fields[n.path.field].name) +
                 (n.op == CompareOp::kEq ? "==" : "!=");
        } else if constexpr (std::is_same_v<N, FilterExpr::Membership>) {
          // The count includes duplicates, so {1, 2, 2} prints "forum_id in 3".
          return std::string(n.path.model->fields[n.path.field].name) + " in " +
                 std::to_string(n.values.size());
        } else {
          std::string out = "and(";
          for (std::size_t i = 0; i < n.operands.size(); ++i)
            out += (i ? "," : "") + shape(n.operands[i]);
          return out + ")";
        }
      },
      f.node);
}

TEST(FilterAnd, JoinsFlatAndInOrder) {
  const auto a = path_eq_i32(path<&FilterSample::id>(), 1);
  const auto b = path_ne_str(path<&FilterSample::title>(), "x");
  const auto c = path_eq_u32(path<&FilterSample::reply_count>(), 2);
  // The duplicate 2 is kept in the list, which the expected "in 3" below relies on.
  const auto d = path_in_i32_list(path<&FilterSample::forum_id>(), {1, 2, 2});
  struct Case {
    FilterExpr joined;
    std::string expected;
  };
  // A default FilterExpr is the true node: joined with `a` it yields just `a`, and an and inside
  // an and is spliced flat in place, left operands first.
  const Case cases[] = {
      {filter_and(FilterExpr(), a), "id=="},
      {filter_and(a, FilterExpr()), "id=="},
      {filter_and(FilterExpr(), FilterExpr()), "true"},
      {filter_and(a, b), "and(id==,title!=)"},
      {filter_and(filter_and(a, b), c), "and(id==,title!=,reply_count==)"},
      {filter_and(c, filter_and(a, b)), "and(id==,title!=,reply_count==)"},
      {filter_and(filter_and(a, b), filter_and(c, d)),
       "and(id==,title!=,reply_count==,forum_id in 3)"},
  };
  for (const auto& k : cases) EXPECT_EQ(shape(k.joined), k.expected);
}

}  // namespace
}  // namespace orvel::core::sql
