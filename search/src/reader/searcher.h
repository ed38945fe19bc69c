// An immutable view of one commit: a reader per segment and a document
// store reader per segment, tagged with its searcher generation.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "search/src/index/index.h"
#include "search/src/index/inventory.h"
#include "search/src/index/segment_reader.h"
#include "search/src/postings/bm25.h"
#include "search/src/store/store_reader.h"

namespace sorvik {

// The segments a searcher was built over, each with the opstamp of the
// deletes it was opened with. Tracked while any searcher holds it, so that
// per-generation data can be dropped once no searcher of it is left.
struct SearcherGeneration {
  std::uint64_t generation_id = 0;
  std::map<SegmentId, std::optional<Opstamp>> segments;

  static SearcherGeneration from_segment_readers(const std::vector<SegmentReader>& readers,
                                                 std::uint64_t generation_id);
};
using TrackedSearcherGeneration = Tracked<SearcherGeneration>;
using SearcherGenerationInventory = TrackedInventory<SearcherGeneration>;

// A searcher is also the source of the collection statistics its queries
// score with: each is summed over the segments in order, deleted
// documents included (they still hold their terms and tokens until a
// merge drops them, so N and n stay consistent with each other).
class Searcher final : public Bm25StatisticsProvider {
 public:
  // Opens a document store reader, keeping cache_num_blocks decompressed
  // blocks, per segment. A store that cannot be opened is an IoError naming
  // its file. requires: the generation names exactly these segments.
  static EngineResult<Searcher> create(Index index, std::vector<SegmentReader> segment_readers,
                                       TrackedSearcherGeneration generation, std::size_t cache_num_blocks);

  const Schema& schema() const { return index_.schema(); }
  const Index& index() const { return index_; }
  const std::vector<SegmentReader>& segment_readers() const { return segment_readers_; }
  const SegmentReader& segment_reader(std::size_t ord) const { return segment_readers_.at(ord); }
  const StoreReader& store_reader(std::size_t ord) const { return store_readers_.at(ord); }
  const TrackedSearcherGeneration& generation() const { return generation_; }
  // Alive documents over every segment.
  std::uint64_t num_docs() const;

  // The field's tokens in every segment; the first segment whose field
  // reader cannot be opened ends the sum with its error.
  EngineResult<std::uint64_t> total_num_tokens(Field field) const override;
  // Every document ever added to the segments: the sum of their max_doc.
  EngineResult<std::uint64_t> total_num_docs() const override;
  // The documents holding the term, by each segment's term dictionary (0
  // where the term is absent); errors as for total_num_tokens, and a
  // damaged dictionary is an IoError.
  EngineResult<std::uint64_t> doc_freq(const Term& term) const override;

 private:
  Searcher(Index index, std::vector<SegmentReader> segment_readers, std::vector<StoreReader> store_readers,
           TrackedSearcherGeneration generation)
      : index_(std::move(index)),
        segment_readers_(std::move(segment_readers)),
        store_readers_(std::move(store_readers)),
        generation_(std::move(generation)) {}

  Index index_;
  std::vector<SegmentReader> segment_readers_;
  std::vector<StoreReader> store_readers_;
  TrackedSearcherGeneration generation_;
};

}  // namespace sorvik
