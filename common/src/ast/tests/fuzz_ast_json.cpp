// Fuzzes the tree reader: no input may crash it, and every tree it accepts
// must be written and read back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/testing/fuzz_target.h"
#include "common/src/ast/ast.h"

ORVEL_FUZZ_TARGET(fuzz_ast_json) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = orvel::common::read_content_ast_json(text);
  if (!tree) return 0;
  const std::string once = orvel::common::write_content_ast_json(*tree);
  auto again = orvel::common::read_content_ast_json(once);
  if (!again || !(*again == *tree) || orvel::common::write_content_ast_json(*again) != once) std::abort();
  return 0;
}
