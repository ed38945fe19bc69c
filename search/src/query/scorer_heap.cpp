/*
 * Keeps a disjunction's clause scorers in a binary min-heap ordered by the document each scorer
 * stood on when it went in. A key changes only by popping the entry and pushing it back with a new
 * doc. Also takes all-documents and empty scorers out of a clause list, counting them.
 */
#include "search/src/query/scorer_heap.h"

#include <algorithm>

#include "search/src/query/all_scorer.h"
#include "search/src/query/empty_scorer.h"

namespace sorvik {

void remove_constant_scorers(std::vector<std::unique_ptr<Scorer>>& scorers, std::uint64_t& all_count,
                             std::uint64_t& empty_count) {
  std::erase_if(scorers, [&](const std::unique_ptr<Scorer>& scorer) {
    if (dynamic_cast<const AllScorer*>(scorer.get()) != nullptr) {
      ++all_count;
      return true;
    }
    if (dynamic_cast<const EmptyScorer*>(scorer.get()) != nullptr) {
      ++empty_count;
      return true;
    }
    return false;
  });
}

ScorerHeap::ScorerHeap(std::vector<std::unique_ptr<Scorer>> scorers) {
  entries_.reserve(scorers.size());
  for (auto& scorer : scorers) {
    // Read before the move below empties scorer.
    const std::uint32_t doc = scorer->doc();
    entries_.push_back({std::move(scorer), doc});
  }
  // Bottom-up heapify from the last parent: with 5 entries, i runs 1 then 0; 0 or 1 entries do
  // nothing.
  for (std::size_t i = entries_.size() / 2; i-- > 0;) sift_down(i);
}

void ScorerHeap::sift_down(std::size_t i) {
  const std::size_t n = entries_.size();
  ScorerHeapEntry taken = std::move(entries_[i]);
  std::size_t hole = i;
  // Runs only while both children exist; a lone left child is handled after the loop.
  while (2 * hole + 2 < n) {
    const std::size_t left = 2 * hole + 1;
    const std::size_t right = left + 1;
    // The right child wins ties.
    const std::size_t c = entries_[left].doc < entries_[right].doc ? left : right;
    // An equal child stops the descent, so taken stays above entries with its key.
    if (entries_[c].doc >= taken.doc) {
      entries_[hole] = std::move(taken);
      return;
    }
    entries_[hole] = std::move(entries_[c]);
    hole = c;
  }
  if (2 * hole + 1 == n - 1 && entries_[n - 1].doc < taken.doc) {
    entries_[hole] = std::move(entries_[n - 1]);
    hole = n - 1;
  }
  entries_[hole] = std::move(taken);
}

void ScorerHeap::sift_up(std::size_t hole, ScorerHeapEntry entry) {
  while (hole > 0) {
    const std::size_t parent = (hole - 1) / 2;
    // An equal parent stops the climb, so ties never move up.
    if (entries_[parent].doc <= entry.doc) break;
    entries_[hole] = std::move(entries_[parent]);
    hole = parent;
  }
  entries_[hole] = std::move(entry);
}

ScorerHeapEntry ScorerHeap::pop() {
  // Empty heap: an entry with a null scorer.
  if (entries_.empty()) return {};
  ScorerHeapEntry last = std::move(entries_.back());
  entries_.pop_back();
  if (entries_.empty()) return last;
  ScorerHeapEntry root = std::move(entries_[0]);
  // Down to the bottom without comparing with the reinserted entry, then up.
  const std::size_t n = entries_.size();
  std::size_t hole = 0;
  while (2 * hole + 2 < n) {
    const std::size_t left = 2 * hole + 1;
    const std::size_t right = left + 1;
    const std::size_t c = entries_[left].doc < entries_[right].doc ? left : right;
    entries_[hole] = std::move(entries_[c]);
    hole = c;
  }
  if (2 * hole + 1 == n - 1) {
    entries_[hole] = std::move(entries_[n - 1]);
    hole = n - 1;
  }
  sift_up(hole, std::move(last));
  return root;
}

void ScorerHeap::push(ScorerHeapEntry entry) {
  // A placeholder slot that sift_up fills.
  entries_.emplace_back();
  sift_up(entries_.size() - 1, std::move(entry));
}

}  // namespace sorvik
