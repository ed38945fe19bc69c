// Fuzzes the term dictionary reader: whatever the section's bytes, opening
// and looking terms and ordinals up must stay inside them and end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/testing/fuzz_target.h"
#include "search/src/termdict/term_dictionary.h"

ORVEL_FUZZ_TARGET(fuzz_sorvik_term_dictionary) {
  using namespace sorvik;
  auto dict = TermDictionary::open(FileSlice::from_bytes(OwnedBytes(std::vector<std::uint8_t>(data, data + size))));
  if (!dict) return 0;
  for (std::size_t start = 0; start + 1 < size && start < 96; start += 5) {
    const std::size_t len = (data[start] % 10) + 1;
    (void)dict->lookup(std::string_view(reinterpret_cast<const char*>(data + start), std::min(len, size - start)));
  }
  (void)dict->lookup("");
  const std::uint64_t count = dict->term_count();
  for (std::uint64_t ordinal : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{255}, std::uint64_t{256},
                                count / 2, count == 0 ? 0 : count - 1, count}) {
    (void)dict->term_info_at(ordinal);
  }
  return 0;
}
