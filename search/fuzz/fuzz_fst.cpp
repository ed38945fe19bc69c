// Fuzzes the transducer reader: whatever the bytes, opening, looking keys
// up and streaming must stay inside the image and end.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/testing/fuzz_target.h"
#include "search/fst/fst.h"
#include "search/fst/stream.h"

ORVEL_FUZZ_TARGET(fuzz_sorvik_fst) {
  using namespace sorvik;
  auto fst = Fst::open(OwnedBytes(std::vector<std::uint8_t>(data, data + size)));
  if (!fst) return 0;
  (void)fst->root_final_output();
  // Keys taken from the image itself reach deep nodes more often than random ones.
  for (std::size_t start = 0; start + 1 < size && start < 64; start += 7) {
    const std::size_t len = (data[start] % 12) + 1;
    const std::string_view key(reinterpret_cast<const char*>(data + start), std::min(len, size - start));
    (void)fst_lookup_output(*fst, key);
  }
  FstStream all(*fst, FstBound::unbounded(), FstBound::unbounded());
  // A damaged image may hold very many paths: walking is bounded by the
  // caller, as every consumer of a stream is.
  for (int steps = 0; steps < 4096; ++steps) {
    auto more = all.next();
    if (!more || !*more) break;
  }
  FstStream prefixed =
      FstStream::with_prefix(*fst, size > 0 ? std::string_view(reinterpret_cast<const char*>(data), 1) : "");
  for (int steps = 0; steps < 1024; ++steps) {
    auto more = prefixed.next();
    if (!more || !*more) break;
  }
  return 0;
}
