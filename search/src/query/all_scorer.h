// Every document of a segment, each with score 1: what a query that
// matches everything (or a term held by every document, when nothing is
// scored) walks without reading any postings.
#pragma once

#include <cstdint>

#include "search/src/query/scorer.h"

namespace sorvik {

class AllScorer final : public Scorer {
 public:
  explicit AllScorer(std::uint32_t max_doc) : max_doc_(max_doc), doc_(max_doc == 0 ? TERMINATED : 0) {}

  DocId advance() override {
    doc_ = doc_ + 1 < max_doc_ ? doc_ + 1 : TERMINATED;
    return doc_;
  }
  DocId seek(DocId target) override {
    if (target > doc_) doc_ = target < max_doc_ ? target : TERMINATED;
    return doc_;
  }
  // Whole runs of ids at once.
  std::size_t fill_buffer(std::span<DocId, kCursorBufferLen> buffer) override;
  DocId doc() const override { return doc_; }
  std::uint32_t size_hint() const override { return max_doc_; }
  std::uint64_t cost() const override { return max_doc_; }
  // In closed form: the ids left are doc() .. max_doc - 1.
  std::uint32_t count_including_deleted() override;
  Score score() override { return 1.0F; }
  Score max_score() const override { return 1.0F; }

 private:
  std::uint32_t max_doc_;
  DocId doc_;
};

}  // namespace sorvik
