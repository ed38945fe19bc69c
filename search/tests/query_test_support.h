// Scorers and queries over fixed lists, and random corpora of segments,
// for the tests of the scorers and queries that combine others.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "search/src/index/segment_reader.h"
#include "search/src/query/query.h"
#include "search/src/query/weight.h"
#include "search/tests/list_scorer.h"

namespace sorvik::testing {

// A ListScorer that also keeps the pruning bound of a block postings list:
// blocks of block_len documents, each with the largest score in it as its
// bound, and skip data that shallow_seek moves without reading documents.
class BlockListScorer final : public ListScorer {
 public:
  BlockListScorer(std::vector<DocId> docs, std::vector<Score> scores, std::size_t block_len)
      : ListScorer(std::move(docs), std::move(scores)), block_len_(block_len) {}

  Score max_score() const override { return ListScorer::max_score(); }
  DocId last_doc_in_block() const override {
    const std::size_t b = block();
    if (b * block_len_ >= docs_.size()) return TERMINATED;
    return docs_[std::min(docs_.size(), (b + 1) * block_len_) - 1];
  }
  Score block_max_score() override {
    const std::size_t b = block();
    Score best = 0.0F;
    for (std::size_t i = b * block_len_; i < std::min(docs_.size(), (b + 1) * block_len_); ++i) {
      best = std::max(best, scores_.empty() ? 1.0F : scores_[i]);
    }
    return best;
  }
  void shallow_seek(DocId target) override {
    while (block() * block_len_ < docs_.size() && last_doc_in_block() < target) ++shallow_;
  }

 private:
  // The skip data never stands behind the current document.
  std::size_t block() const { return std::max(shallow_, at_ / block_len_); }
  std::size_t block_len_;
  std::size_t shallow_ = 0;
};

// Documents and scores of one segment.
struct ListPostings {
  std::vector<DocId> docs;
  std::vector<Score> scores;  // one per document
};

// Matches fixed documents per segment, with fixed scores times the boost;
// a segment it has no list for matches nothing.
class ListQuery final : public Query {
 public:
  using Lists = std::map<std::string, ListPostings>;  // by segment id
  ListQuery(std::shared_ptr<const Lists> lists, std::string name, std::size_t block_len = 4)
      : lists_(std::move(lists)), name_(std::move(name)), block_len_(block_len) {}

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<ListQuery>(*this); }
  std::string debug() const override { return "ListQuery(" + name_ + ")"; }
  EngineResult<std::unique_ptr<Weight>> weight(const ScoringMode&) const override {
    return std::make_unique<ListWeight>(lists_, name_, block_len_);
  }

 private:
  class ListWeight final : public Weight {
   public:
    ListWeight(std::shared_ptr<const Lists> lists, std::string name, std::size_t block_len)
        : lists_(std::move(lists)), name_(std::move(name)), block_len_(block_len) {}
    EngineResult<std::unique_ptr<Scorer>> scorer(const SegmentReader& segment, Score boost) const override {
      const ListPostings* p = find(segment);
      if (p == nullptr) return std::make_unique<BlockListScorer>(std::vector<DocId>{}, std::vector<Score>{}, block_len_);
      std::vector<Score> scores = p->scores;
      for (auto& s : scores) s *= boost;
      return std::make_unique<BlockListScorer>(p->docs, std::move(scores), block_len_);
    }
    EngineResult<ScoreExplanation> explain(const SegmentReader& segment, DocId doc) const override {
      const ListPostings* p = find(segment);
      if (p != nullptr) {
        const auto it = std::lower_bound(p->docs.begin(), p->docs.end(), doc);
        if (it != p->docs.end() && *it == doc) {
          return ScoreExplanation(name_, p->scores[static_cast<std::size_t>(it - p->docs.begin())]);
        }
      }
      return std::unexpected(does_not_match(doc));
    }

   private:
    const ListPostings* find(const SegmentReader& segment) const {
      const auto it = lists_->find(segment.segment_id().uuid_string());
      return it == lists_->end() ? nullptr : &it->second;
    }
    std::shared_ptr<const Lists> lists_;
    std::string name_;
    std::size_t block_len_;
  };

  std::shared_ptr<const Lists> lists_;
  std::string name_;
  std::size_t block_len_;
};

// A random sorted list of documents below max_doc, each kept with
// probability density, with scores in (0, 4].
inline ListPostings random_postings(std::mt19937& rng, DocId max_doc, double density) {
  ListPostings p;
  std::bernoulli_distribution keep(density);
  std::uniform_int_distribution<int> score(1, 64);
  for (DocId d = 0; d < max_doc; ++d) {
    if (keep(rng)) {
      p.docs.push_back(d);
      // Sixteenths, with the odd third: sums then round in the last bit.
      p.scores.push_back(static_cast<Score>(score(rng)) / 16.0F + (d % 3 == 0 ? 1.0F / 3.0F : 0.0F));
    }
  }
  return p;
}

}  // namespace sorvik::testing
