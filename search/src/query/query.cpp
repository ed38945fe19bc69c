/*
 * Builds scoring modes from a searcher and gives every query explain and count by compiling one
 * weight and asking it about segments.
 */
#include "search/src/query/query.h"

#include "base/panic.h"
#include "search/src/reader/searcher.h"

namespace sorvik {

// The searcher serves as its own statistics provider.
ScoringMode ScoringMode::enabled(const Searcher& searcher) { return enabled(searcher, searcher); }

ScoringMode ScoringMode::enabled(const Searcher& searcher, const ScoringStatistics& statistics) {
  return ScoringMode(&searcher.schema(), &searcher, &statistics);
}

ScoringMode ScoringMode::disabled(const Schema& schema, const Searcher* searcher) {
  return ScoringMode(&schema, searcher, nullptr);
}

EngineResult<ScoreExplanation> Query::explain(const Searcher& searcher, DocAddress address) const {
  auto weight = this->weight(ScoringMode::enabled(searcher));
  if (!weight) return std::unexpected(weight.error());
  // The ordinal is checked before indexing, so an address from a searcher with more segments stops
  // the process instead of reading out of range.
  ORVEL_CHECK(address.segment_ord < searcher.segment_readers().size());
  return (*weight)->explain(searcher.segment_reader(address.segment_ord), address.doc_id);
}

EngineResult<std::uint64_t> Query::count(const Searcher& searcher) const {
  auto weight = this->weight(ScoringMode::disabled(searcher.schema(), &searcher));
  if (!weight) return std::unexpected(weight.error());
  // Segments are counted on the searcher's executor, like any search.
  std::vector<const SegmentReader*> segments;
  for (const SegmentReader& segment : searcher.segment_readers()) segments.push_back(&segment);
  const Weight& w = **weight;
  auto counts = searcher.index().search_executor()->map(
      [&w](const SegmentReader* segment) { return w.count(*segment); }, segments);
  if (!counts) return std::unexpected(counts.error());
  // Each segment answers a 32-bit count; they are summed in 64 bits so the total over many
  // segments does not wrap.
  std::uint64_t total = 0;
  for (const std::uint32_t count : *counts) total += count;
  return total;
}

}  // namespace sorvik
