// The documents of an underlying scorer that none of the excluded cursors
// holds: what a boolean query with must-not clauses walks.
//
// The excluded cursors only ever move forward and their scores are never
// read: each is asked, with seek_exact, whether it holds the candidate.
// With several, they are asked in clause order and the first that holds
// it settles the answer (the later ones are not moved for it).
#pragma once

#include <memory>
#include <vector>

#include "search/src/query/scorer.h"

namespace sorvik {

class ExcludeScorer final : public Scorer {
 public:
  // Stands on the first underlying document that is not excluded.
  ExcludeScorer(std::unique_ptr<Scorer> underlying, std::vector<std::unique_ptr<Scorer>> excluded);

  DocId advance() override;
  DocId seek(DocId target) override;
  DocId doc() const override { return underlying_->doc(); }
  // Excluded documents are not subtracted.
  std::uint32_t size_hint() const override { return underlying_->size_hint(); }
  Score score() override { return underlying_->score(); }
  Score doc_score_bound() override { return underlying_->doc_score_bound(); }
  // The first error of the underlying scorer, then of the excluded ones.
  const IoError* error() const override;

  // Exclusion only removes documents: the underlying bounds stay bounds.
  Score max_score() const override { return underlying_->max_score(); }
  DocId last_doc_in_block() const override { return underlying_->last_doc_in_block(); }
  Score block_max_score() override { return underlying_->block_max_score(); }
  void shallow_seek(DocId target) override { underlying_->shallow_seek(target); }

 private:
  bool is_excluded(DocId doc);
  // From the underlying document on, the first one not excluded.
  DocId skip_excluded(DocId doc);

  std::unique_ptr<Scorer> underlying_;
  std::vector<std::unique_ptr<Scorer>> excluded_;
};

}  // namespace sorvik
