// Turns a stream of documents into one new segment.
//
// An indexing worker owns a segment writer for one segment at a time: it
// creates it with its memory share, adds documents one by one (ids are
// given densely from 0 in that order), reads mem_usage() between batches
// and, once the figure reaches its budget or at a commit, calls finalize(),
// which writes every file of the segment and answers the opstamps of the
// documents in id order. Stored documents go to the store as they arrive;
// postings, field norms and fast-field values stay in memory until
// finalize().
//
// One thread uses a writer; nothing in it is locked. A writer dropped
// without finalize() leaves its half-written files to garbage collection.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "search/src/error.h"
#include "search/src/index/opstamp.h"
#include "search/src/index/segment.h"
#include "search/src/indexer/add_operation.h"

namespace sorvik {

// Whether the segment writer can take the document, decided before
// anything of it is recorded: a value whose kind its field does not take
// is the SchemaError "Expected a <type> for field "<name>""; a value
// with arrays or objects nested more than kMaxStoredValueDepth (256)
// levels deep, which the store could neither write nor read back, is the
// InvalidArgument "Field "<name>" holds values nested more than 256 levels
// deep". Fields beyond the schema are ignored, as the writer ignores them.
EngineResult<void> check_document(const Schema& schema, const DefaultDocument& document);

class SegmentWriter {
 public:
  // budget: bytes this writer may use; it sizes the term table. Below
  // 24,579 bytes: InvalidArgument. An analyzer the schema names that the
  // index's registry lacks: SchemaError. A file that cannot be created:
  // the directory's error.
  static EngineResult<SegmentWriter> for_segment(std::uint64_t memory_budget, Segment segment);
  SegmentWriter(SegmentWriter&&) noexcept;
  SegmentWriter& operator=(SegmentWriter&&) noexcept;
  ~SegmentWriter();

  // Indexes and stores the document as document max_doc(). A document
  // check_document refuses is refused with its error before anything of it
  // is recorded: the writer is left as it was and may go on.
  // A store write failure is an IoError, after which the writer must not be
  // finalized (what the failed document recorded stays in memory).
  EngineResult<void> add_document(AddOperation operation);

  // Bytes held by everything that grows with the documents added: the
  // figure a worker compares with its budget between batches.
  std::uint64_t mem_usage() const;
  std::uint32_t max_doc() const;

  // Writes field norms, postings, fast fields and closes every file.
  // Answers one opstamp per document, in document-id order.
  EngineResult<std::vector<Opstamp>> finalize() &&;

 private:
  struct State;
  explicit SegmentWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace sorvik
