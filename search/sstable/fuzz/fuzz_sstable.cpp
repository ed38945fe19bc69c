// Fuzzes the sorted-string table reader: no image may crash it, read
// outside it, allocate without bound or loop. Every image is opened as a
// dictionary and as a range table, streamed whole and between bounds, and
// asked for the ordinals of a few keys taken from the image itself.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/testing/fuzz_target.h"
#include "search/sstable/sstable.h"

namespace {

using namespace sorvik;

template <class V>
void exercise(const std::vector<std::uint8_t>& image) {
  auto table = SSTable<V>::open(FileSlice::from_bytes(OwnedBytes(image)));
  if (!table) return;
  std::vector<std::vector<std::uint8_t>> keys;
  if (auto all = table->stream()) {
    while (true) {
      auto more = all->advance();
      if (!more || !*more) break;
      if (keys.size() < 8) keys.emplace_back(all->key().begin(), all->key().end());
      (void)all->value();
    }
  }
  keys.push_back({});
  keys.push_back({0xFF, 0xFF});
  for (const auto& k : keys) {
    (void)table->term_ord_or_next(k);
    (void)table->term_bounds_to_ordinal_range(SSTableBound::excluded(k), SSTableBound::included(k));
    if (auto s = table->stream(SSTableBound::included(k))) {
      for (int i = 0; i < 64; ++i) {
        auto more = s->advance();
        if (!more || !*more) break;
      }
    }
    if (auto r = table->delta_reader_for_key_range(SSTableBound::included(k), SSTableBound::unbounded(), 3)) {
      for (int i = 0; i < 64; ++i) {
        auto more = r->advance();
        if (!more || !*more) break;
      }
    }
  }
}

}  // namespace

ORVEL_FUZZ_TARGET(fuzz_sorvik_sstable) {
  const std::vector<std::uint8_t> image(data, data + size);
  exercise<VoidValues>(image);
  exercise<RangeValues>(image);
  return 0;
}
