// What a disjunction keeps its clauses in: a binary min-heap of scorers
// keyed by their current documents; and the step of the boolean weight
// that takes the constant scorers out of a clause list before it combines
// the rest.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "search/src/query/scorer.h"

namespace sorvik {

// Takes the AllScorer and EmptyScorer instances out of scorers, keeping
// the others in their order, and adds their numbers to the counters.
void remove_constant_scorers(std::vector<std::unique_ptr<Scorer>>& scorers, std::uint64_t& all_count,
                             std::uint64_t& empty_count);

// A binary min-heap of scorers keyed by the document each had when it
// went in (slot i's children are 2i + 1 and 2i + 2). Ties come out in the
// order these exact sift rules give, which fixes the order in which a
// disjunction adds up a document's clause scores.
struct ScorerHeapEntry {
  std::unique_ptr<Scorer> scorer;
  std::uint32_t doc = 0;
};

class ScorerHeap {
 public:
  // Keys each scorer by its current document.
  explicit ScorerHeap(std::vector<std::unique_ptr<Scorer>> scorers);

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  // The entry with a smallest key, or an entry without scorer when empty.
  ScorerHeapEntry pop();
  void push(ScorerHeapEntry entry);
  // The entry in slot i, for tests of the layout.
  const ScorerHeapEntry& slot(std::size_t i) const { return entries_[i]; }

 private:
  void sift_down(std::size_t i);
  void sift_up(std::size_t hole, ScorerHeapEntry entry);

  std::vector<ScorerHeapEntry> entries_;
};

}  // namespace sorvik
