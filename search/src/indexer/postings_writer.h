// The inverted index of a segment while it is being built.
//
// Every distinct term of the segment is one record of the term map of the
// IndexingContext:
//
//   key    := field:u32 BE value                       ordinary field
//           | field:u32 BE path_id:u32 BE type:u8 value   JSON field
//   record := key_len:u16 LE key recorder
//
// The recorder (fixed size, copied out of the arena and back on every
// update) heads a byte list in the postings arena, all VInts:
//
//   DocIdRecorder          doc_delta*
//   TermFrequencyRecorder  (doc_delta tf)* doc_delta      last tf kept in the recorder
//   TfAndPositionRecorder  doc_delta (position+1)* (0x80 doc_delta (position+1)*)*
//
// doc_delta is the document id minus the term's previous one (the first
// one minus 0); documents reach a writer in non-decreasing id order.
// Positions are absolute inside a document and stored plus one so that 0
// can end a document's run.
//
// At finalization the terms are sorted by (field, JSON path rank, value
// bytes) and handed, field by field, to the field serializers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "search/common/io_error.h"
#include "search/src/indexer/indexed_terms.h"
#include "search/src/error.h"
#include "search/src/postings/fieldnorm.h"
#include "search/src/postings/inverted_index_serializer.h"
#include "search/src/postings/postings_serializer.h"
#include "search/src/schema/schema.h"
#include "search/src/schema/token_stream.h"
#include "search/stacker/arena_hashmap.h"
#include "search/stacker/memory_arena.h"

namespace sorvik {

// The longest token text that is indexed; longer tokens are dropped.
inline constexpr std::size_t MAX_TOKEN_LEN = 65530;

// The running counters of one stream of text values (one field of one
// document, or one JSON path of one JSON field of one document).
struct IndexingPosition {
  std::uint32_t num_tokens = 0;    // tokens indexed so far
  std::uint32_t end_position = 0;  // where the next value's positions start
};

// The term map, the recorders' byte lists and the JSON path ids of one
// segment writer.
struct IndexingContext {
  // table_slots: the term map's starting slot count (a power of two).
  explicit IndexingContext(std::size_t table_slots);

  ArenaHashMap term_index;
  MemoryArena postings_arena;
  PathToUnorderedId path_to_unordered_id;

  // Arena pages of both arenas and the term map's slot table.
  std::uint64_t mem_usage() const;
  // The memory of the path map, which grows with the number of distinct
  // JSON paths.
  std::uint64_t path_map_mem_usage() const;
};

class PostingsWriter {
 public:
  virtual ~PostingsWriter() = default;

  // Records one occurrence of the term at the position (ignored by
  // recorders that keep no positions).
  virtual void subscribe(std::uint32_t doc, std::uint32_t position, std::span<const std::uint8_t> term,
                         IndexingContext& ctx) = 0;
  // Writes the field's terms (sorted, one field) through the serializer.
  // ordered_paths: the segment's JSON paths by rank.
  virtual std::expected<void, IoError> serialize(std::span<const IndexedTerm> terms,
                                                 std::span<const std::string> ordered_paths,
                                                 const IndexingContext& ctx, FieldSerializer& serializer) const = 0;
  // Indexes every token of the stream under the term prefix that
  // term_buffer holds (given back holding exactly that prefix), placing
  // the value after the previous one of the same stream with a gap of one.
  virtual void index_text(std::uint32_t doc, TokenStream& stream, std::vector<std::uint8_t>& term_buffer,
                          IndexingContext& ctx, IndexingPosition& position) = 0;
  // Occurrences subscribed so far: tokens of a text field, values of the
  // others.
  virtual std::uint64_t total_num_tokens() const = 0;
};

// The writer the field's type and indexing options call for.
std::unique_ptr<PostingsWriter> postings_writer_for_field(const FieldEntry& entry);

// Serializes every term of the context into the segment's inverted index,
// field by field in increasing field order; a field without terms gets no
// section. writers: one per schema field. norms: the new segment's field
// norms (max_doc documents), for the block maxima.
EngineResult<void> serialize_postings(const IndexingContext& ctx, const Schema& schema,
                                      std::span<const std::unique_ptr<PostingsWriter>> writers,
                                      const FieldNormReaders& norms, std::uint32_t max_doc,
                                      InvertedIndexSerializer& serializer);

}  // namespace sorvik
