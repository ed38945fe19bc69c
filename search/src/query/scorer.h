// A scorer: a document cursor over the matches of one query in one
// segment that also scores its current document.
//
// A scorer is built for one segment, already on its first match, owned by
// whoever asked for it (a composite scorer owns its children) and never
// crosses threads. Its kind is told by dynamic_cast: the boolean weight
// and the intersections look for term, all-documents and empty scorers
// and take term scorers out of their boxes.
//
// Read errors travel as doc_cursor.h says: a scorer on damaged data stops
// on TERMINATED and error() names the damage; composites pass their
// children's errors on.
//
// Pruning bound. Every scorer answers the four operations below, so that
// a top-N walk (block-WAND, a union, an intersection) can pass over
// documents that cannot beat the current N-th best without scoring them,
// and so that composites can be written against the interface alone
// instead of asking which kind a child is:
//   max_score          no document this scorer reaches from here on
//                      scores above it
//   last_doc_in_block  the last document of the current block: the
//                      documents from doc() up to it form the block
//   block_max_score    no document of the current block scores above it
//   shallow_seek(t)    makes the block holding t current, moving only
//                      block bookkeeping: doc() does not change and
//                      nothing is decoded
// and, built on them, seek_above(target, threshold), the first document
// at least target that could score strictly above threshold.
// A scorer that knows no better answers the defaults: an infinite bound
// over one block that reaches TERMINATED, so nothing is ever skipped and
// seek_above is a plain seek; that is always correct, only slower.
// Composites derive their bounds from their children (a sum over the
// children of a union or an intersection, the underlying scorer's for an
// exclusion) or keep the defaults.
// Bounds are upper bounds on the very float the scorer's score() returns,
// evaluated the same way, so that a skipped document could never have
// beaten the threshold, even in the last bit.
//
// Document bound. doc_score_bound bounds the current document's score
// alone, and may cost much less than score(): a phrase bounds how often
// it occurs by how often its rarest term does, read without positions. A
// walk that must visit every match (to count them) but rank only a few
// asks for score() only where the bound beats the N-th best so far.
//
// Two-phase walk. A scorer whose matches cost much more to confirm than
// to propose (a phrase reads and compares positions) can also walk the
// candidates alone, a superset of its matches, and confirm one on demand:
// a conjunction then confirms only the candidates that every other
// clause holds too, and a union only the ones its cheap children do not
// already decide. After approximate_advance or approximate_seek, doc() is
// a candidate; only confirm() tells whether it matches, and it must be
// asked before score(). The confirmed walk (advance, seek) and the
// approximate one are not mixed on one scorer.
#pragma once

#include <cstdint>
#include <limits>

#include "search/src/postings/doc_cursor.h"

namespace sorvik {

// A larger score ranks higher.
using Score = float;

inline constexpr Score kNoScoreBound = std::numeric_limits<Score>::infinity();

class Scorer : public DocCursor {
 public:
  // The score of the current document. requires: doc() != TERMINATED.
  virtual Score score() = 0;

  virtual Score max_score() const { return kNoScoreBound; }
  // At least score() of the current document. requires: doc() !=
  // TERMINATED, a match (or, in a two-phase walk, a candidate confirm()
  // has accepted). The default is score() itself.
  virtual Score doc_score_bound() { return score(); }
  virtual DocId last_doc_in_block() const { return TERMINATED; }
  virtual Score block_max_score() { return max_score(); }
  // requires: doc() <= target <= TERMINATED.
  virtual void shallow_seek(DocId) {}

  // Whether the walk below is cheaper than the confirmed one; the
  // defaults are the confirmed walk, where every candidate matches.
  virtual bool has_approximation() const { return false; }
  virtual DocId approximate_advance() { return advance(); }
  virtual DocId approximate_seek(DocId target) { return seek(target); }
  // Whether the current candidate matches; on damage the scorer moves to
  // TERMINATED and answers false.
  virtual bool confirm() { return true; }

  // The first document at least target that could score strictly above
  // threshold; every document passed over scores at most threshold. The
  // document answered is a candidate only: its score may still not beat
  // the threshold. requires: doc() <= target <= TERMINATED.
  virtual DocId seek_above(DocId target, Score threshold) {
    while (true) {
      shallow_seek(target);
      if (block_max_score() > threshold) return seek(target);
      const DocId last = last_doc_in_block();
      if (last >= TERMINATED - 1) return seek(TERMINATED);
      target = last + 1;
    }
  }
};

}  // namespace sorvik
