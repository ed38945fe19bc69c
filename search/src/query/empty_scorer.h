// No document at all: the scorer of a query that cannot match in a
// segment (a term the segment does not hold, an empty query).
#pragma once

#include "search/src/query/scorer.h"

namespace sorvik {

class EmptyScorer final : public Scorer {
 public:
  DocId advance() override { return TERMINATED; }
  DocId seek(DocId) override { return TERMINATED; }
  DocId doc() const override { return TERMINATED; }
  std::uint32_t size_hint() const override { return 0; }
  Score score() override { return 0.0F; }
  Score max_score() const override { return 0.0F; }
};

}  // namespace sorvik
