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
  auto set = read_alive_bitset({data, size});
  if (!set) return 0;
  const auto docs = set->members();
  if (docs.size() != set->len()) std::abort();
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (docs[i] >= set->max_value() || !set->contains(docs[i])) std::abort();
    if (i > 0 && docs[i - 1] >= docs[i]) std::abort();
  }
  if (set->contains(set->max_value())) std::abort();
  auto again = read_alive_bitset(alive_bitset_bytes(*set));
  if (!again || again->members() != docs || again->max_value() != set->max_value()) std::abort();
  return 0;
}
