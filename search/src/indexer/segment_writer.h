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

  // Indexes and stores the document as document max_doc(). A value whose
  // kind its field does not take is a SchemaError, found before anything of
  // the document is recorded: the writer is left as it was and may go on.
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
