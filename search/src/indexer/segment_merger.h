// Merges segments into one: drops their deleted documents, renumbers the
// survivors by stacking (every live document of input 0 in increasing id,
// then those of input 1, ...), and writes every component of the merged
// segment through its serializer: field norms, postings with positions,
// stored documents, fast-field columns.
//
// Inputs whose record says every document is deleted are not opened and
// contribute nothing. A merge that fails leaves its inputs untouched; the
// half-written output is for garbage collection.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "search/src/error.h"
#include "search/src/index/alive_bitset.h"
#include "search/src/index/segment.h"
#include "search/src/index/segment_reader.h"
#include "search/src/indexer/segment_serializer.h"
#include "search/src/postings/fieldnorm.h"
#include "search/src/schema/schema.h"

namespace sorvik {

// The field's norm reader of each segment, in order. Every segment of a
// field that records norms has them; one that lacks them was written under
// another schema, and merging it would give its documents made-up lengths:
// that is the SchemaError "Field norm not found for field "<name>". Was the
// field set to record norm during indexing?".
EngineResult<std::vector<FieldNormReader>> norm_readers_for_field(Field field,
                                                                  std::span<const SegmentReader> readers);

// A merged segment holds fewer documents than this.
inline constexpr std::uint64_t MERGED_DOC_LIMIT = std::uint64_t{1} << 31;

class IndexMerger {
 public:
  // alive: per input, documents to keep beyond the segment's own deletes
  // (empty or nothing: the segment's deletes alone). Opening an input can
  // fail with its reader's error; 2^31 live documents or more is
  // InvalidArgument.
  static EngineResult<IndexMerger> open(const Schema& schema, std::span<const Segment> segments,
                                        std::vector<std::optional<BitSet>> alive = {});

  // Live documents over all inputs: the merged segment's document count.
  std::uint32_t max_doc() const { return max_doc_; }

  // Writes the merged segment and closes the serializer; answers max_doc().
  EngineResult<std::uint32_t> write(SegmentSerializer serializer) &&;

 private:
  IndexMerger(Schema schema, std::vector<SegmentReader> readers, std::uint32_t max_doc)
      : schema_(std::move(schema)), readers_(std::move(readers)), max_doc_(max_doc) {}

  Schema schema_;
  std::vector<SegmentReader> readers_;
  std::uint32_t max_doc_;
};

}  // namespace sorvik
