// The schema of data.db, as six migrations compiled into the service.
//
// A migration is a file name, its SQL text and a fixed 64-bit identifier;
// the identifier, not the name, decides whether a migration has run, and it
// is stored in every existing data.db, so none of them may ever change.
// Statements inside one text are separated by a line that reads exactly
// "-- #[brisko::breakpoint]" (with the line feeds around it); every
// statement ends with ";" and every text ends with a line feed.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace orvel::core::models::db {

struct EmbeddedMigration {
  std::string_view name;
  std::string_view sql;
  std::uint64_t id;
};

inline constexpr std::string_view kMigrationBreakpoint = "\n-- #[brisko::breakpoint]\n";

extern const std::array<EmbeddedMigration, 6> EMBEDDED_MIGRATIONS;

// The statements of one migration text, in order.
std::vector<std::string_view> split_migration(std::string_view sql);

}  // namespace orvel::core::models::db
