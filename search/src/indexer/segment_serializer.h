// The open files of a segment being written, whether by the segment writer
// (new documents) or by a merge:
//
//   <id>.store      document store (StoreWriter)
//   <id>.fast       column store of the fast fields
//   <id>.fieldnorm  field norms (a composite file)
//   <id>.term, <id>.idx, <id>.pos   the inverted index (InvertedIndexSerializer)
//
// Files are created in that order; one that cannot be created fails with
// the directory's OpenWriteError and leaves the files already created to
// garbage collection. close() finishes what is still open, in the order
// field norms (if not taken out), .fast, inverted index, store.
#pragma once

#include <memory>
#include <optional>

#include "search/src/directory/composite_file.h"
#include "search/src/directory/directory.h"
#include "search/src/error.h"
#include "search/src/index/segment.h"
#include "search/src/postings/inverted_index_serializer.h"
#include "search/src/store/store_writer.h"

namespace sorvik {

class SegmentSerializer {
 public:
  // Opens every file of the segment, the store with the index settings'
  // compressor, block size and thread flag.
  static EngineResult<SegmentSerializer> for_segment(const Segment& segment);
  SegmentSerializer(SegmentSerializer&&) noexcept = default;
  SegmentSerializer& operator=(SegmentSerializer&&) noexcept = default;

  const Segment& segment() const { return segment_; }
  StoreWriter& store_writer() { return store_; }
  const StoreWriter& store_writer() const { return store_; }
  WriteHandle& fast_field_write() { return fast_; }
  InvertedIndexSerializer& postings_serializer() { return *postings_; }
  // The field-norm file, once: later calls answer nothing.
  std::optional<CompositeFileWriter> extract_fieldnorms_serializer() { return std::exchange(fieldnorms_, std::nullopt); }

  // Finishes every file; the first failure ends it (as an IoError).
  EngineResult<void> close() &&;

 private:
  SegmentSerializer(Segment segment, StoreWriter store, WriteHandle fast, CompositeFileWriter fieldnorms,
                    InvertedIndexSerializer postings)
      : segment_(std::move(segment)),
        store_(std::move(store)),
        fast_(std::move(fast)),
        fieldnorms_(std::move(fieldnorms)),
        postings_(std::make_unique<InvertedIndexSerializer>(std::move(postings))) {}

  Segment segment_;
  StoreWriter store_;
  WriteHandle fast_;
  std::optional<CompositeFileWriter> fieldnorms_;
  // Held by pointer: field serializers borrow its files while it may move.
  std::unique_ptr<InvertedIndexSerializer> postings_;
};

}  // namespace sorvik
