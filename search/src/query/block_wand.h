// Top-N walks that skip what cannot beat the threshold, using the pruning
// bound of the scorer interface (scorer.h): max_score for the whole list,
// block_max_score over the block that shallow_seek made current.
//
// A document is reported only when its score is strictly above the
// threshold in force; the callback answers the next threshold. Documents
// come in increasing order, each once, with the score an exhaustive walk
// gives it:
//   - the several-scorer walk adds a document's scores in the scorers'
//     given order, as the unions do, so the float is the same;
//   - a bound compared with the threshold is widened by a few units in the
//     last place per term, so that summing bounds in another order than
//     the scores can never skip a document that beats the threshold.
// Each routine consumes its scorers and ends with their read errors
// checked (weight.h).
#pragma once

#include <memory>
#include <vector>

#include "search/src/query/weight.h"

namespace sorvik {

// One scorer is walked by for_each_above_threshold_by_blocks (weight.h).

// A disjunction of scorers, scores summed (the sum combiner).
EngineResult<void> block_wand(std::vector<std::unique_ptr<Scorer>> scorers, Score threshold,
                              const PruningCallback& callback);

}  // namespace sorvik
