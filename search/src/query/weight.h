// A weight: a query compiled for one searcher. It holds what scoring needs
// (statistics gathered once over every segment, so that the scores of
// different segments compare) and, per segment, builds a scorer, explains
// a document, counts the matches or drives them into a callback.
//
// A weight is shared read-only by the threads that collect different
// segments; every call builds its own scorer. The walks (for_each,
// for_each_no_score, for_each_pruning) report deleted documents too:
// leaving them out is the collector's task; count alone leaves them out.
//
// Read errors: every operation that walks a scorer ends with
// check_cursor, so a postings block found damaged on the way fails the
// operation with the DataCorruption error instead of ending it early with
// fewer documents (see doc_cursor.h). Whatever was handed to the callback
// before the damage stays handed over; the caller drops its partial
// result on the error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>

#include "search/common/bit_set.h"
#include "search/src/error.h"
#include "search/src/postings/score_explanation.h"
#include "search/src/query/scorer.h"

namespace sorvik {

class SegmentReader;

using DocScoreCallback = std::function<void(DocId, Score)>;
using DocBufferCallback = std::function<void(std::span<const DocId>)>;
// What a pruning walk reports to: a function taking each document that
// beats the threshold in force, with its score, and answering the new
// threshold; and the count of documents the walk scored, which the walks
// keep so that callers (and tests) see how much pruning skipped.
class PruningCallback {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, PruningCallback> &&
             std::is_invocable_r_v<Score, F&, DocId, Score>)
  PruningCallback(F&& report) : report_(std::forward<F>(report)) {}

  Score operator()(DocId doc, Score score) const { return report_(doc, score); }
  // The walks call this once for every document whose score they compute.
  void count_scored() const { ++scored_; }
  std::uint64_t scored() const { return scored_; }

 private:
  std::function<Score(DocId, Score)> report_;
  mutable std::uint64_t scored_ = 0;
};

class Weight {
 public:
  virtual ~Weight() = default;

  // A scorer over the segment's matches, on its first one; boost
  // multiplies every score (searcher-level code passes 1).
  virtual EngineResult<std::unique_ptr<Scorer>> scorer(const SegmentReader& segment, Score boost) const = 0;
  // How doc's score came about; a document that does not match is the
  // InvalidArgument "Document #(<doc>) does not match".
  virtual EngineResult<ScoreExplanation> explain(const SegmentReader& segment, DocId doc) const = 0;

  // The operations below have defaults built on scorer(segment, 1): a
  // weight replaces one only to give the same answers faster.

  // The matches that are not deleted.
  virtual EngineResult<std::uint32_t> count(const SegmentReader& segment) const;
  // Every match in increasing order with its score.
  virtual EngineResult<void> for_each(const SegmentReader& segment, const DocScoreCallback& callback) const;
  // The matches in increasing order, in buffers of 64; the last buffer
  // holds fewer (none when the number of matches is a multiple of 64), so
  // the callback is called at least once.
  virtual EngineResult<void> for_each_no_score(const SegmentReader& segment,
                                               const DocBufferCallback& callback) const;
  // The matches whose score is strictly above the threshold in force, in
  // increasing order; each call answers the new threshold. Meant for
  // scoring enabled; a weight may skip what cannot beat the threshold.
  virtual EngineResult<void> for_each_pruning(Score threshold, const SegmentReader& segment,
                                              const PruningCallback& callback) const;
};

// The walks of the default operations, over a scorer already built; the
// weights that specialise an operation reuse them on their own scorers.
// Each consumes the scorer and ends with check_cursor.
// alive: the segment's alive set, absent when nothing is deleted.
EngineResult<std::uint32_t> count_matches(DocCursor& cursor, const std::optional<BitSet>& alive);
EngineResult<void> for_each_scored(Scorer& scorer, const DocScoreCallback& callback);
EngineResult<void> for_each_buffered(DocCursor& cursor, const DocBufferCallback& callback);
// Scores every document: no skipping.
EngineResult<void> for_each_above_threshold(Score threshold, Scorer& scorer, const PruningCallback& callback);
// The same reports, passing over every block whose bound is below the
// threshold in force by its bounds alone (a block whose bound equals the
// threshold is still read). Built on the scorer's pruning bound
// (scorer.h), so it serves any single scorer; on one without bounds it
// scores every document.
EngineResult<void> for_each_above_threshold_by_blocks(Score threshold, Scorer& scorer,
                                                      const PruningCallback& callback);

// The engine's error for a cursor stopped by damaged data:
// DataCorruption carrying the read error's text.
EngineError cursor_corruption(const IoError& error);
// Fails when the cursor stopped on damage rather than at its end. Call it
// before trusting a TERMINATED (or a seek that landed past its target).
EngineResult<void> check_cursor(const DocCursor& cursor);

// "Document #(<doc>) does not match", an InvalidArgument.
EngineError does_not_match(DocId doc);

}  // namespace sorvik
