// A scorer over a fixed list of documents and scores, for the tests of
// everything that consumes scorers; and one that stops on damage.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "search/common/io_error.h"
#include "search/src/query/scorer.h"

namespace sorvik::testing {

class ListScorer : public Scorer {
 public:
  // requires: docs strictly increasing, below TERMINATED; scores empty
  // (every score 1) or one per document.
  explicit ListScorer(std::vector<DocId> docs, std::vector<Score> scores = {})
      : docs_(std::move(docs)), scores_(std::move(scores)) {}

  DocId advance() override {
    if (at_ < docs_.size()) ++at_;
    return doc();
  }
  DocId seek(DocId target) override {
    while (doc() < target) ++at_;
    return doc();
  }
  DocId doc() const override { return at_ < docs_.size() ? docs_[at_] : TERMINATED; }
  std::uint32_t size_hint() const override { return static_cast<std::uint32_t>(docs_.size()); }
  Score score() override { return scores_.empty() ? 1.0F : scores_[at_]; }
  Score max_score() const override {
    Score best = scores_.empty() && !docs_.empty() ? 1.0F : 0.0F;
    for (const Score s : scores_) best = std::max(best, s);
    return best;
  }

 protected:
  std::vector<DocId> docs_;
  std::vector<Score> scores_;
  std::size_t at_ = 0;
};

// The first `sound` documents of the list read back, then the cursor
// meets damage: it stops on TERMINATED and error() says why, as a
// postings cursor does on a damaged block.
class DamagedListScorer final : public ListScorer {
 public:
  DamagedListScorer(std::vector<DocId> docs, std::size_t sound)
      : ListScorer(std::move(docs)), sound_(sound) { check(); }
  DocId advance() override {
    ListScorer::advance();
    check();
    return doc();
  }
  DocId seek(DocId target) override {
    while (doc() < target) advance();
    return doc();
  }
  const IoError* error() const override { return error_ ? &*error_ : nullptr; }

 private:
  void check() {
    if (at_ >= sound_ && at_ < docs_.size()) {
      at_ = docs_.size();
      error_ = IoError(IoErrorKind::InvalidData, "Corrupted postings: block cut short");
    }
  }
  std::size_t sound_;
  std::optional<IoError> error_;
};

}  // namespace sorvik::testing
