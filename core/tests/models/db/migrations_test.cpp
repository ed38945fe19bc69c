/*
 * Checks that every embedded migration splits at whole-line breakpoint markers into the expected
 * number of statements, each ending in ';' before any newlines, and that a marker later in a line
 * does not split.
 */
#include "core/src/models/db/migrations.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace orvel::core::models::db {
namespace {

TEST(Migrations, SplitAtTheBreakpointLine) {
  // One statement count per migration, in table order.
  const std::size_t statements[] = {15, 1, 4, 2, 2, 6};
  for (std::size_t i = 0; i < EMBEDDED_MIGRATIONS.size(); ++i) {
    const auto& m = EMBEDDED_MIGRATIONS[i];
    const auto pieces = split_migration(m.sql);
    EXPECT_EQ(pieces.size(), statements[i]) << m.name;
    EXPECT_EQ(m.sql.back(), '\n') << m.name;
    for (auto piece : pieces) {
      while (!piece.empty() && piece.back() == '\n') piece.remove_suffix(1);
      EXPECT_EQ(piece.back(), ';') << m.name;
    }
  }
  // The marker line is dropped along with the newline before it, so "A;" has no newline while the
  // last piece keeps its own.
  EXPECT_EQ(split_migration("A;\n-- #[brisko::breakpoint]\nB;\n"),
            (std::vector<std::string_view>{"A;", "B;\n"}));
  // The marker inside a line is not a breakpoint.
  EXPECT_EQ(split_migration("A; -- #[brisko::breakpoint]\nB;").size(), 1u);
}

}  // namespace
}  // namespace orvel::core::models::db
