/*
 * Merges several sorted term streams into one ascending run of distinct keys, using a binary heap
 * of input indexes. Separately, it builds a bitset of the term ordinals that alive rows still
 * reference. The constructor puts every present stream into group_, so the first advance moves all
 * of them onto their first key. After that, each advance moves only the streams that sat on the
 * previous key, pushes those that still have keys, and pops every stream on the new smallest key
 * into group_ and members_.
 */
#include "search/columnar/dictionary_merger.h"

#include <algorithm>

namespace sorvik {

ColumnDictionaryMerger::ColumnDictionaryMerger(std::vector<std::optional<SSTableStreamer<VoidValues>>> streams) {
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (!streams[i]) continue;
    // segment_ordinal keeps the stream's position in the original vector, so absent streams leave
    // gaps in the numbering rather than shifting later inputs.
    inputs_.push_back({std::move(*streams[i]), static_cast<std::uint32_t>(i)});
    group_.push_back(inputs_.size() - 1);
  }
}

bool ColumnDictionaryMerger::heap_less(std::size_t a, std::size_t b) const {
  const auto ka = inputs_[a].stream.key();
  const auto kb = inputs_[b].stream.key();
  const auto order = std::lexicographical_compare_three_way(ka.begin(), ka.end(), kb.begin(), kb.end());
  // The std heap functions keep the element that compares greatest on top, so ordering by "comes
  // after" puts the smallest key there; on equal keys the lower segment ordinal wins, which makes
  // group_ and members_ ascend by segment ordinal.
  if (order != 0) return order > 0;
  return inputs_[a].segment_ordinal > inputs_[b].segment_ordinal;
}

void ColumnDictionaryMerger::push(std::size_t input) {
  heap_.push_back(input);
  std::push_heap(heap_.begin(), heap_.end(), [this](std::size_t a, std::size_t b) { return heap_less(a, b); });
}

std::size_t ColumnDictionaryMerger::pop() {
  std::pop_heap(heap_.begin(), heap_.end(), [this](std::size_t a, std::size_t b) { return heap_less(a, b); });
  const std::size_t top = heap_.back();
  heap_.pop_back();
  return top;
}

std::expected<bool, IoError> ColumnDictionaryMerger::advance() {
  // The streams of the last key (all of them, before the first call) move
  // on; those that run out leave the merge.
  for (std::size_t input : group_) {
    auto more = inputs_[input].stream.advance();
    if (!more) return std::unexpected(more.error());
    if (*more) push(input);
  }
  group_.clear();
  members_.clear();
  if (heap_.empty()) return false;
  group_.push_back(pop());
  // The key span stays valid while the loop runs because the popped streams are not advanced until
  // the next call.
  const auto key = inputs_[group_.front()].stream.key();
  while (!heap_.empty()) {
    const auto next = inputs_[heap_.front()].stream.key();
    // Pops continue only while the top holds the same bytes, so all inputs sharing this key are
    // gathered into group_ at once.
    if (!std::equal(key.begin(), key.end(), next.begin(), next.end())) break;
    group_.push_back(pop());
  }
  for (std::size_t input : group_) {
    members_.push_back({inputs_[input].segment_ordinal, inputs_[input].stream.term_ordinal()});
  }
  return true;
}

std::span<const std::uint8_t> ColumnDictionaryMerger::key() const {
  return inputs_[group_.front()].stream.key();
}

TermBitSet alive_term_ordinals(const ColumnIndex& index, const ColumnValues<std::uint64_t>& term_ordinals,
                               std::uint64_t num_terms, const AliveRows& alive) {
  TermBitSet terms(num_terms);
  const std::uint32_t num_values = term_ordinals.value_count();
  alive.for_each_alive([&](std::uint32_t row) {
    const ValueRange range = index.value_row_range(row);
    // The range end is clamped to the stored value count, so a corrupt index cannot read past the
    // values; insert then drops ordinals at or beyond num_terms.
    for (std::uint32_t v = range.start; v < std::min(range.end, num_values); ++v) terms.insert(term_ordinals.get_val(v));
    // Returning true keeps for_each_alive walking through every alive row.
    return true;
  });
  return terms;
}

}  // namespace sorvik
