// Fuzzes the deletes file reader: no body may crash it; a body it accepts
// must count exactly the alive documents it lists, all below max_value, and
// write back to a body that reads as the same set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/testing/fuzz_target.h"
#include "search/src/index/alive_bitset.h"

ORVEL_FUZZ_TARGET(fuzz_sorvik_alive_bitset) {
  using namespace sorvik;
  auto set = AliveBitSet::open({data, size});
  if (!set) return 0;
  const auto docs = set->alive_docs();
  if (docs.size() != set->num_alive()) std::abort();
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (docs[i] >= set->max_value() || !set->is_alive(docs[i])) std::abort();
    if (i > 0 && docs[i - 1] >= docs[i]) std::abort();
  }
  if (set->is_alive(set->max_value())) std::abort();
  auto again = AliveBitSet::open(set->to_bytes());
  if (!again || again->alive_docs() != docs || again->max_value() != set->max_value()) std::abort();
  return 0;
}
