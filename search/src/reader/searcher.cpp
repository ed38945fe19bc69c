/*
 * Builds searchers over a set of segment readers and computes the collection statistics that BM25
 * scoring reads from them. create checks that the tracked generation names exactly the given
 * segments, then opens one document store reader per segment before building the Searcher. Each
 * statistic walks the segment readers in order and adds up one number per segment. The two
 * statistics that need a segment's field reader return that reader's error as soon as it cannot be
 * opened.
 */
#include "search/src/reader/searcher.h"

#include "base/panic.h"

namespace sorvik {

// Keys each segment id to the opstamp of the deletes it was opened with. If two readers share an
// id, emplace keeps only the first, so the map ends up smaller than the reader list.
SearcherGeneration SearcherGeneration::from_segment_readers(const std::vector<SegmentReader>& readers,
                                                            std::uint64_t generation_id) {
  SearcherGeneration generation{generation_id, {}};
  for (const auto& reader : readers) generation.segments.emplace(reader.segment_id(), reader.delete_opstamp());
  return generation;
}

EngineResult<Searcher> Searcher::create(Index index, std::vector<SegmentReader> segment_readers,
                                        TrackedSearcherGeneration generation, std::size_t cache_num_blocks) {
  // Catches duplicate or foreign ids. For example, two readers with the same segment id give a map
  // of size 1 against 2 readers, and this check fails.
  ORVEL_CHECK(generation->segments.size() == segment_readers.size());
  for (const auto& reader : segment_readers) ORVEL_CHECK(generation->segments.contains(reader.segment_id()));
  std::vector<StoreReader> stores;
  stores.reserve(segment_readers.size());
  for (const auto& reader : segment_readers) {
    // Opens stores in segment order. The first failure stops the loop, and its error is tagged
    // with that segment's store file path.
    auto store = StoreReader::open(reader.store_file(), cache_num_blocks);
    if (!store) {
      return std::unexpected(
          EngineError(store.error().with_path(relative_path(reader.segment_id(), SegmentComponent::Store))));
    }
    stores.push_back(std::move(*store));
  }
  return Searcher(std::move(index), std::move(segment_readers), std::move(stores), std::move(generation));
}

std::uint64_t Searcher::num_docs() const {
  std::uint64_t total = 0;
  // Counts only alive documents, whereas total_num_docs adds up max_doc, which includes deleted
  // ones.
  for (const auto& reader : segment_readers_) total += reader.num_docs();
  return total;
}

EngineResult<std::uint64_t> Searcher::total_num_tokens(Field field) const {
  std::uint64_t total = 0;
  for (const auto& reader : segment_readers_) {
    auto field_reader = reader.field_index_reader(field);
    if (!field_reader) return std::unexpected(field_reader.error());
    total += (*field_reader)->total_num_tokens();
  }
  return total;
}

EngineResult<std::uint64_t> Searcher::total_num_docs() const {
  std::uint64_t total = 0;
  for (const auto& reader : segment_readers_) total += reader.max_doc();
  return total;
}

EngineResult<std::uint64_t> Searcher::doc_freq(const Term& term) const {
  std::uint64_t total = 0;
  for (const auto& reader : segment_readers_) {
    auto field_reader = reader.field_index_reader(term.field());
    if (!field_reader) return std::unexpected(field_reader.error());
    auto info = (*field_reader)->terms().lookup(term.serialized_value_bytes());
    if (!info) return std::unexpected(wrap_io_error(info.error()));
    // A term missing from a segment's dictionary adds nothing, so a term found in no segment gives
    // 0.
    if (*info) total += (*info)->doc_freq;
  }
  return total;
}

}  // namespace sorvik
