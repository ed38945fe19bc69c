// Gives every document of a cursor one fixed score: what the queries that
// do not score by term statistics (ranges, automata, term sets, a boosted
// match-all) hand out.
#pragma once

#include <memory>

#include "search/src/query/scorer.h"

namespace sorvik {

class ConstScorer final : public Scorer {
 public:
  ConstScorer(std::unique_ptr<DocCursor> inner, Score score) : inner_(std::move(inner)), score_(score) {}

  DocId advance() override { return inner_->advance(); }
  DocId seek(DocId target) override { return inner_->seek(target); }
  std::pair<bool, DocId> seek_exact(DocId target) override { return inner_->seek_exact(target); }
  std::size_t fill_buffer(std::span<DocId, kCursorBufferLen> buffer) override { return inner_->fill_buffer(buffer); }
  DocId doc() const override { return inner_->doc(); }
  std::uint32_t size_hint() const override { return inner_->size_hint(); }
  std::uint64_t cost() const override { return inner_->cost(); }
  std::uint32_t count(const BitSet& alive) override { return inner_->count(alive); }
  std::uint32_t count_including_deleted() override { return inner_->count_including_deleted(); }
  const IoError* error() const override { return inner_->error(); }

  Score score() override { return score_; }
  Score max_score() const override { return score_; }

 private:
  std::unique_ptr<DocCursor> inner_;
  Score score_;
};

}  // namespace sorvik
