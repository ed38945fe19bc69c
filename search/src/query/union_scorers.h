// Scorers over the union of several child scorers of one segment.
//
// BufferedUnion reports every document some child is on. It reads the
// children in windows of 4096 documents: each child runs through the
// whole window at once, marking its documents in 64 bit words and adding
// its scores into one slot per document; the union then hands the marked
// documents out in increasing order.
//
//   window  := words[64]            bit b of word w: document offset + 64 w + b
//              slots[4096]          sum combiner only; slot i: document offset + i
//
// ConfirmingUnion reports the same documents and scores as BufferedUnion
// for children of which some walk in two phases (a phrase, scorer.h). It
// walks their candidates one document at a time and confirms one only
// when asked: inside a conjunction, only the candidates the other clauses
// hold too. It walks in two phases itself. A candidate that a child
// walking in one phase stands on matches at once; the other children are
// confirmed only when the score is asked, so a match that is only counted
// reads no positions.
//
// MinMatchUnion reports the documents that at least `minimum` children are
// on, walking a heap of the children keyed by their documents.
//
// Scores (sum combiner) are added in child order: children keep their
// order when exhausted ones leave, so a document's score is the same
// float whichever walk (exhaustive or pruned) reaches it. A child that
// stopped on damage leaves its error with the union (doc_cursor.h).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "search/src/query/scorer.h"
#include "search/src/query/scorer_heap.h"

namespace sorvik {

// How a combination merges the scores of the children on one document.
enum class ScoreCombiner : std::uint8_t {
  Sum,       // the children's scores added, from 0
  Constant,  // 1, whatever the children score
};

inline constexpr std::uint32_t kUnionWindow = 4096;

class BufferedUnion final : public Scorer {
 public:
  // Stands on the first document of the union. Children on TERMINATED
  // leave at once. num_docs: the segment's live documents, for size_hint.
  BufferedUnion(std::vector<std::unique_ptr<Scorer>> children, ScoreCombiner combiner, std::uint32_t num_docs);

  DocId advance() override;
  DocId seek(DocId target) override;
  std::size_t fill_buffer(std::span<DocId, kCursorBufferLen> buffer) override;
  DocId doc() const override { return doc_; }
  std::uint32_t size_hint() const override;
  std::uint64_t cost() const override;
  // Uses the union up.
  std::uint32_t count_including_deleted() override;
  Score score() override { return score_; }
  const IoError* error() const override;
  Score max_score() const override;

 private:
  bool refill();
  void drop_child(std::size_t i);
  void clear_window();

  std::vector<std::unique_ptr<Scorer>> children_;
  std::array<std::uint64_t, kUnionWindow / 64> words_{};
  std::vector<Score> slots_;  // sum combiner only
  ScoreCombiner combiner_;
  std::size_t cursor_ = 64;   // the word being read; 64: the window is used up
  DocId offset_ = 0;
  DocId doc_ = 0;
  Score score_ = 0.0F;
  std::uint32_t num_docs_;
  std::optional<IoError> error_;  // of a child that left
  Score max_score_ = 1.0F;        // the children's bounds summed, as their scores are
};

class ConfirmingUnion final : public Scorer {
 public:
  // Stands on the first document of the union: confirmed when first used
  // so, a candidate for a walker by candidates.
  ConfirmingUnion(std::vector<std::unique_ptr<Scorer>> children, ScoreCombiner combiner, std::uint32_t num_docs);

  DocId advance() override {
    settle_first();
    return settle(approximate_advance());
  }
  DocId seek(DocId target) override { return target <= doc() ? doc_ : settle(approximate_seek(target)); }
  DocId doc() const override {
    settle_first();
    return doc_;
  }
  std::uint32_t size_hint() const override;
  std::uint64_t cost() const override;
  // The scores of the children that hold the document, added in child
  // order as BufferedUnion adds them; children not confirmed yet are
  // confirmed here.
  Score score() override;
  // The same sum, with each child not confirmed yet counted at its own
  // document bound (at least 0: it may not hold the document at all).
  Score doc_score_bound() override;
  const IoError* error() const override;
  Score max_score() const override { return max_score_; }

  bool has_approximation() const override { return true; }
  DocId approximate_advance() override;
  DocId approximate_seek(DocId target) override;
  // Whether some child holds the candidate: a child walking in one phase
  // that stands on it, else the first two-phase child that confirms it.
  bool confirm() override;
  void walk_by_approximation() override { unsettled_ = false; }

 private:
  enum class Holds : std::uint8_t { Unknown, Yes, No };

  DocId settle(DocId d);
  // Confirms the way to the first match, on the first confirmed use.
  void settle_first() const {
    if (!unsettled_) return;
    unsettled_ = false;
    const_cast<ConfirmingUnion*>(this)->settle(doc_);
  }
  DocId first_doc() const;
  // Whether child i holds the current candidate, confirming it if nobody
  // asked yet.
  bool child_holds(std::size_t i);

  // What the walk reads of a child at every step, kept beside it: a child
  // is the union's own and moves only when the union moves it, so its
  // document is the one its last step answered (or TERMINATED after a
  // confirmation that met damage), and needs no call to ask.
  struct Child {
    Scorer* scorer;
    DocId doc;
    bool two_phase;  // whether it walks in two phases
    Holds holds;     // on held_doc_
  };

  std::vector<std::unique_ptr<Scorer>> children_;
  std::vector<Child> walk_;  // per child, in child order
  ScoreCombiner combiner_;
  std::uint32_t num_docs_;
  DocId doc_ = TERMINATED;
  DocId held_doc_ = TERMINATED;       // the candidate confirm() last looked at
  DocId scored_doc_ = TERMINATED;     // the document score_ belongs to
  Score score_ = 0.0F;
  Score max_score_ = 1.0F;
  // Standing on the first candidate, not yet confirmed.
  mutable bool unsettled_ = true;
};

// The most children a union walks one candidate at a time. Past it every
// step of a ConfirmingUnion would look at each child (a long OR of words,
// each a phrase on the character fields), while a BufferedUnion walks each
// child through a window on its own; inside a conjunction the window costs
// more than confirming on demand, but a bounded amount.
inline constexpr std::size_t kMaxConfirmingUnionChildren = 16;

// A ConfirmingUnion where a child walks in two phases and there are at most
// kMaxConfirmingUnionChildren of them; else a BufferedUnion (which walks
// two-phase children confirmed, to the same documents and scores).
std::unique_ptr<Scorer> make_union(std::vector<std::unique_ptr<Scorer>> children, ScoreCombiner combiner,
                                   std::uint32_t num_docs);

class MinMatchUnion final : public Scorer {
 public:
  // requires: minimum >= 1. With fewer children than minimum it stands on
  // TERMINATED from the start.
  MinMatchUnion(std::vector<std::unique_ptr<Scorer>> children, ScoreCombiner combiner, std::uint64_t minimum);

  DocId advance() override;
  DocId doc() const override { return doc_; }
  std::uint32_t size_hint() const override;
  std::uint64_t cost() const override;
  Score score() override { return score_; }
  const IoError* error() const override;

 private:
  ScorerHeap heap_;
  std::uint64_t minimum_;
  ScoreCombiner combiner_;
  DocId doc_ = TERMINATED;
  Score score_ = 0.0F;
  std::optional<IoError> error_;
};

// One child: itself; otherwise a MinMatchUnion needing minimum of them.
std::unique_ptr<Scorer> build_min_match_union(std::vector<std::unique_ptr<Scorer>> children, ScoreCombiner combiner,
                                              std::uint64_t minimum);

}  // namespace sorvik
