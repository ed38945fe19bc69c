// Scoring cursors: a document cursor that also scores its current
// document, and the two constant kinds a boolean query takes out of its
// clause lists before it combines the rest.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "search/src/postings/doc_cursor.h"

namespace sorvik {

class Scorer : public DocCursor {
 public:
  // The score of the current document.
  virtual float score() = 0;
};

// Every document of a segment, each with score 1.
class AllScorer final : public Scorer {
 public:
  explicit AllScorer(std::uint32_t max_doc) : max_doc_(max_doc), doc_(max_doc == 0 ? TERMINATED : 0) {}
  std::uint32_t advance() override {
    doc_ = doc_ + 1 < max_doc_ ? doc_ + 1 : TERMINATED;
    return doc_;
  }
  std::uint32_t seek(std::uint32_t target) override {
    doc_ = target < max_doc_ ? target : TERMINATED;
    return doc_;
  }
  std::uint32_t doc() const override { return doc_; }
  std::uint32_t size_hint() const override { return max_doc_; }
  float score() override { return 1.0F; }

 private:
  std::uint32_t max_doc_;
  std::uint32_t doc_;
};

// No document at all.
class EmptyScorer final : public Scorer {
 public:
  std::uint32_t advance() override { return TERMINATED; }
  std::uint32_t seek(std::uint32_t) override { return TERMINATED; }
  std::uint32_t doc() const override { return TERMINATED; }
  std::uint32_t size_hint() const override { return 0; }
  float score() override { return 0.0F; }
};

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
