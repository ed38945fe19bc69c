// Turning queued deletions into the alive documents of a segment.
//
// Deletions never touch a segment's postings or stored documents. Each is
// a compiled query with an opstamp; applied to a segment it clears the bits
// of the documents it matches in the segment's alive set, which is
// persisted as a deletes file named after the opstamp up to which
// deletions were applied (segment_component.h):
//
//   <id>.<opstamp>.del := n:u32 LE  word:u64 LE{ceil(n / 64)}  footer
//
// n is the segment's max_doc; bit i of word w is set while document
// 64·w + i is alive; bits at n and above are clear. A file is written once
// and never changed: the next application that removes more documents
// writes a new file under a new name, and garbage collection removes the
// one no record names any more.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "search/common/bit_set.h"
#include "search/src/directory/directory.h"
#include "search/src/error.h"
#include "search/src/index/opstamp.h"
#include "search/src/index/segment.h"
#include "search/src/indexer/delete_queue.h"
#include "search/src/indexer/segment_manager.h"

namespace sorvik {

class SegmentReader;

// Applies the deletions from the cursor on, up to and including those with
// opstamp target, to the reader's documents: each match is cleared from
// alive. With doc_opstamps (one per document of a segment just written), a
// deletion only reaches documents added before it (a smaller opstamp).
// Answers whether any bit was cleared. The cursor ends on the first
// deletion above target; on a failure it stays on the deletion that failed
// and alive is half-updated (the caller drops both).
EngineResult<bool> compute_deleted_bitset(BitSet& alive, const SegmentReader& reader, DeleteCursor& cursor,
                                          std::optional<std::span<const Opstamp>> doc_opstamps, Opstamp target);

// The deletions that reach a segment an indexing worker has just written:
// those older than its newest document. Opens the segment only when a
// deletion is pending. Answers the alive documents, or nothing when every
// document survived. requires: doc_opstamps not empty ("Empty DocOpstamp is
// forbidden"), one per document.
EngineResult<std::optional<BitSet>> apply_deletes_to_new_segment(const Segment& segment, DeleteCursor& cursor,
                                                                  std::span<const Opstamp> doc_opstamps);

// Brings the entry's deletes up to target: when documents were removed, a
// new deletes file is written and the entry gets a new record naming it.
// The entry (its record and its cursor) changes only on success, so that a
// failed attempt leaves nothing applied halfway: a later attempt starts
// from the same deletion again.
EngineResult<void> advance_deletes(const Index& index, SegmentEntry& entry, Opstamp target);

// The body of a deletes file, then a flush.
IoResult write_alive_bitset(const BitSet& alive, WriteHandle& writer);

}  // namespace sorvik
