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

class PhraseScorer final : public Scorer {
 public:
  // terms: (query position, postings with positions), at least two (fatal
  // check). weight: absent when nothing is scored (every match scores 1).
  PhraseScorer(std::vector<std::pair<std::uint32_t, SegmentPostings>> terms, std::optional<Bm25Weight> weight,
               FieldNormReader norms, std::uint32_t slop, std::uint32_t extra_offset = 0);

  DocId advance() override;
  DocId seek(DocId target) override;
  DocId doc() const override { return intersection_.doc(); }
  std::uint32_t size_hint() const override;
  std::uint64_t cost() const override;
  const IoError* error() const override;
  Score score() override;
  // Before its positions are compared: the score of as many occurrences
  // as the rarest term has in the document (an exact occurrence takes a
  // position of every term; a sloppy one, one of the last term read).
  Score doc_score_bound() override;

  // Candidates: the documents all the terms share.
  bool has_approximation() const override { return true; }
  DocId approximate_advance() override { return intersection_.advance(); }
  DocId approximate_seek(DocId target) override {
    return target <= doc() ? doc() : intersection_.seek(target);
  }
  bool confirm() override { return phrase_match() && !error_; }

  // How often the phrase occurs in the current document (0 when only its
  // presence was tested).
  std::uint32_t phrase_count() const { return phrase_count_; }
  std::uint8_t fieldnorm_id() const { return norms_.fieldnorm_id(doc()); }
  // The adjusted positions where an exact phrase occurrence ends in the
  // current document. requires: slop 0, the document matched.
  const std::vector<std::uint32_t>& exact_end_positions();

 private:
  // Whether the phrase occurs in the current document; counts it when scoring.
  bool phrase_match();
  bool read_positions(std::size_t cursor, std::vector<std::uint32_t>& out);
  // The next document from the intersection's current one on that matches.
  DocId settle(DocId d);

  Intersection<PositionedPostings> intersection_;
  std::size_t num_terms_;
  std::vector<std::uint32_t> left_, left_slops_, right_, out_, out_slops_;
  std::uint32_t phrase_count_ = 0;
  DocId counted_doc_ = TERMINATED;  // the document phrase_count_ was counted on
  std::optional<Bm25Weight> weight_;
  FieldNormReader norms_;
  std::uint32_t slop_;
  std::optional<IoError> error_;  // positions that could not be read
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
