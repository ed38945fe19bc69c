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

// Walks in two phases: the candidates are proposed without a check, and
// only those among matches confirm, as a phrase's do. Counts the
// confirmations asked for, so that a test sees which candidates were
// looked at. The confirmed walk visits matches only.
class TwoPhaseListScorer final : public ListScorer {
 public:
  // requires: matches a subset of candidates, both strictly increasing.
  TwoPhaseListScorer(std::vector<DocId> candidates, std::vector<DocId> matches, std::vector<DocId>* confirmed = nullptr)
      : ListScorer(std::move(candidates)), matches_(std::move(matches)), confirmed_(confirmed) {
    settle();
  }
  DocId advance() override {
    ListScorer::advance();
    return settle();
  }
  DocId seek(DocId target) override {
    if (target <= doc()) return doc();
    ListScorer::seek(target);
    return settle();
  }
  std::uint32_t size_hint() const override { return static_cast<std::uint32_t>(docs_.size()); }
  bool has_approximation() const override { return true; }
  DocId approximate_advance() override { return ListScorer::advance(); }
  DocId approximate_seek(DocId target) override { return ListScorer::seek(target); }
  bool confirm() override {
    if (confirmed_ != nullptr) confirmed_->push_back(doc());
    return std::binary_search(matches_.begin(), matches_.end(), doc());
  }
  Score score() override { return 1.0F + static_cast<Score>(doc() % 7) * 0.125F; }
  Score max_score() const override { return 1.75F; }

 private:
  DocId settle() {
    while (doc() != TERMINATED && !std::binary_search(matches_.begin(), matches_.end(), doc())) ListScorer::advance();
    return doc();
  }
  std::vector<DocId> matches_;
  std::vector<DocId>* confirmed_;
};

}  // namespace sorvik::testing
