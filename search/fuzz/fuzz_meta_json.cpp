// Fuzzes the meta.json reader: no text may crash it; a text it accepts
// must write back to a text that reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/testing/fuzz_target.h"
#include "search/src/index/index_meta.h"

ORVEL_FUZZ_TARGET(fuzz_sorvik_meta_json) {
  using namespace sorvik;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto meta = parse_index_meta(text);
  if (!meta) return 0;
  const std::string once = untracked_index_meta_to_json(*meta);
  auto again = parse_index_meta(once);
  if (!again || untracked_index_meta_to_json(*again) != once) std::abort();
  return 0;
}
