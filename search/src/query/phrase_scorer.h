// The documents where the terms of a phrase stand at their relative
// positions, exactly or within a slop, scored with BM25 over the number
// of times the phrase occurs.
//
// Each term's postings carry an offset, (largest query position - its
// query position) + extra, added to every position read: in an exact
// occurrence all the terms' adjusted positions are then equal. The
// postings are intersected (rarest first) and positions are read only on
// the documents all terms share.
//
// A term that stands at several places of the phrase ("a b a", one
// character typed many times) is one cursor: its documents are walked and
// its positions decoded once per document, then shifted for each place.
// The places are matched in the order separate cursors would be (rarest
// first, phrase order among equals), so counts and scores are the same
// whichever way the phrase spells its repeats.
//
// Slops are kept at full width: gaps are computed in 64 bits and a slop
// carried from term to term is never cut to a byte, so a long gap can
// neither wrap into a small one nor be forgotten.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "search/src/postings/bm25.h"
#include "search/src/postings/fieldnorm.h"
#include "search/src/postings/segment_postings.h"
#include "search/src/query/intersection.h"
#include "search/src/query/scorer.h"

namespace sorvik {

// A term's postings whose positions are read shifted by an offset.
class PositionedPostings final : public DocCursor {
 public:
  PositionedPostings(SegmentPostings postings, std::uint32_t offset)
      : postings_(std::move(postings)), offset_(offset) {}

  DocId advance() override { return postings_.advance(); }
  DocId seek(DocId target) override { return postings_.seek(target); }
  // Straight to the postings: the intersection of a phrase's terms asks
  // this of every candidate.
  std::pair<bool, DocId> seek_exact(DocId target) override {
    if (target >= TERMINATED) return {true, target};
    const DocId d = postings_.seek(target);
    return {d != target, d};
  }
  DocId doc() const override { return postings_.doc(); }
  std::uint32_t size_hint() const override { return postings_.size_hint(); }
  const IoError* error() const override { return postings_.error(); }
  // How many positions positions() gives for the current document.
  std::uint32_t term_freq() const { return postings_.term_freq(); }

  // Replaces out by the current document's shifted positions.
  std::expected<void, IoError> positions(std::vector<std::uint32_t>& out) {
    out.clear();
    return postings_.append_positions(offset_, out);
  }

 private:
  SegmentPostings postings_;
  std::uint32_t offset_;
};

// The postings of a phrase in one segment: each distinct term's once, and
// the places of the phrase, in phrase order, as (query position, index of
// the term's postings).
struct PhrasePostings {
  std::vector<SegmentPostings> terms;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> places;
};

// The documents a phrase's distinct terms share: one cursor alone, or the
// intersection of several.
class PhraseDocs {
 public:
  // requires: at least one cursor (fatal check).
  explicit PhraseDocs(std::vector<std::unique_ptr<PositionedPostings>> cursors);

  DocId doc() const { return single_ ? single_->doc() : many_->doc(); }
  DocId advance() { return single_ ? single_->advance() : many_->advance(); }
  DocId seek(DocId target) { return single_ ? single_->seek(target) : many_->seek(target); }
  // Ends the walk: every later doc() is TERMINATED.
  void stop() {
    if (single_) {
      single_->seek(TERMINATED);
    } else {
      many_->cursors()[0]->seek(TERMINATED);
    }
  }
  const IoError* error() const { return single_ ? single_->error() : many_->error(); }
  // The cursor given at index i, wherever the intersection keeps it.
  PositionedPostings& cursor(std::size_t i) const { return *by_index_[i]; }
  std::size_t size() const { return by_index_.size(); }

 private:
  std::vector<PositionedPostings*> by_index_;
  std::unique_ptr<PositionedPostings> single_;
  std::optional<Intersection<PositionedPostings>> many_;
};

class PhraseScorer final : public Scorer {
 public:
  // At least two places (fatal check). weight: absent when nothing is
  // scored (every match scores 1).
  PhraseScorer(PhrasePostings postings, std::optional<Bm25Weight> weight, FieldNormReader norms, std::uint32_t slop,
               std::uint32_t extra_offset = 0);
  // One term at each place: (query position, postings with positions).
  PhraseScorer(std::vector<std::pair<std::uint32_t, SegmentPostings>> terms, std::optional<Bm25Weight> weight,
               FieldNormReader norms, std::uint32_t slop, std::uint32_t extra_offset = 0);

  DocId advance() override;
  DocId seek(DocId target) override;
  DocId doc() const override {
    settle_first();
    return docs_.doc();
  }
  std::uint32_t size_hint() const override;
  std::uint64_t cost() const override;
  const IoError* error() const override;
  Score score() override;
  // Before its positions are compared: the score of as many occurrences
  // as the rarest term has in the document (an exact occurrence takes a
  // position of every term; a sloppy one, one of the last term read).
  Score doc_score_bound() override;

  // Candidates: the documents all the terms share (for an exact phrase,
  // each repeated term as often as the phrase names it).
  bool has_approximation() const override { return true; }
  DocId approximate_advance() override {
    unsettled_ = false;
    return candidate(docs_.advance());
  }
  DocId approximate_seek(DocId target) override {
    unsettled_ = false;
    return target <= docs_.doc() ? docs_.doc() : candidate(docs_.seek(target));
  }
  bool confirm() override {
    unsettled_ = false;
    return phrase_match() && !error_;
  }
  void walk_by_approximation() override {
    unsettled_ = false;
    candidate(docs_.doc());
  }

  // How often the phrase occurs in the current document (0 when only its
  // presence was tested).
  std::uint32_t phrase_count() const { return phrase_count_; }
  std::uint8_t fieldnorm_id() const { return norms_.fieldnorm_id(doc()); }
  // The adjusted positions where an exact phrase occurrence ends in the
  // current document. requires: slop 0, the document matched.
  const std::vector<std::uint32_t>& exact_end_positions();

 private:
  // One place of the phrase: the cursor of its term, and what to add to
  // the positions that cursor reads to shift them for this place.
  struct Place {
    std::uint32_t term;
    std::uint32_t shift;
  };
  // A term's positions in the current document, read once for all its places.
  struct TermPositions {
    std::vector<std::uint32_t> positions;
    DocId doc = TERMINATED;
    std::uint32_t places = 0;
  };

  // The cursors, one a term, and the places in matching order.
  struct Layout;
  static Layout layout(PhrasePostings postings, std::uint32_t extra_offset);
  PhraseScorer(Layout layout, std::optional<Bm25Weight> weight, FieldNormReader norms, std::uint32_t slop);

  // Whether the phrase occurs in the current document; counts it when scoring.
  bool phrase_match();
  // Whether each term repeated in an exact phrase occurs in the current
  // document at least as often as the phrase names it: each place needs a
  // position of its own. Read from the frequencies, before any position.
  bool enough_occurrences() const;
  // The first document from d on that all the terms share, each often
  // enough for an exact phrase.
  DocId candidate(DocId d) {
    d = checked(d);
    if (slop_ != 0 || repeated_terms_.empty()) return d;
    while (d != TERMINATED && !enough_occurrences()) d = checked(docs_.advance());
    return d;
  }
  // d, unless damaged postings name a document past the segment's: then
  // the walk ends with that error.
  DocId checked(DocId d) {
    if (d >= norms_.num_docs() && d != TERMINATED) [[unlikely]] return stop_beyond(d);
    return d;
  }
  DocId stop_beyond(DocId d);
  // Replaces out by the positions of the place-th place, shifted for it.
  bool read_positions(std::size_t place, std::vector<std::uint32_t>& out);
  bool fail_positions(const IoError& e);
  std::uint32_t docs_size_hint() const;
  // The next document from the intersection's current one on that matches.
  DocId settle(DocId d);
  // Confirms the way to the first match, on the first confirmed use.
  void settle_first() const {
    if (!unsettled_) return;
    unsettled_ = false;
    const_cast<PhraseScorer*>(this)->settle(docs_.doc());
  }

  PhraseDocs docs_;
  std::vector<Place> places_;  // in matching order
  std::vector<TermPositions> term_positions_;
  std::vector<std::uint32_t> repeated_terms_;  // the terms at several places
  std::vector<std::uint32_t> left_, left_slops_, right_, out_, out_slops_;
  std::uint32_t phrase_count_ = 0;
  DocId counted_doc_ = TERMINATED;  // the document phrase_count_ was counted on
  std::optional<Bm25Weight> weight_;
  FieldNormReader norms_;
  std::uint32_t slop_;
  std::optional<IoError> error_;  // positions that could not be read
  // Standing on the first candidate, not yet confirmed.
  mutable bool unsettled_ = true;
};

// The number of values two sorted position lists share.
std::uint32_t count_common_positions(const std::vector<std::uint32_t>& left, const std::vector<std::uint32_t>& right);

// The building blocks of sloppy matching, exposed for their tests.
// Carried-slop merge: candidates C with the slops they carry S against the
// next term's positions R, bound m; writes the new candidates and slops.
void carried_slop_merge(const std::vector<std::uint32_t>& c, const std::vector<std::uint32_t>& s,
                        const std::vector<std::uint32_t>& r, std::uint32_t m, std::vector<std::uint32_t>& out,
                        std::vector<std::uint32_t>& out_slops);
std::uint32_t carried_slop_count(const std::vector<std::uint32_t>& c, const std::vector<std::uint32_t>& s,
                                 const std::vector<std::uint32_t>& r, std::uint32_t m);
std::uint32_t two_term_slop_count(const std::vector<std::uint32_t>& c, const std::vector<std::uint32_t>& r,
                                  std::uint32_t slop);

}  // namespace sorvik
