// One segment of an index: a copy of the index handle and the segment's
// registered record.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "search/src/index/index.h"
#include "search/src/index/segment_component.h"

namespace sorvik {

class Segment {
 public:
  Segment(Index index, SegmentMeta meta) : index_(std::move(index)), meta_(std::move(meta)) {}

  const Index& index() const { return index_; }
  const SegmentMeta& meta() const { return meta_; }
  const SegmentId& id() const { return meta_->segment_id; }
  const Schema& schema() const { return index_.schema(); }

  std::string relative_path(SegmentComponent component) const { return sorvik::relative_path(*meta_, component); }
  // The component's content, footer checked and stripped.
  std::expected<FileSlice, OpenReadError> open_read(SegmentComponent component) const;
  // Creates the component's file; it must not exist yet.
  std::expected<WriteHandle, OpenWriteError> open_write(SegmentComponent component) const;

  // The same segment with a new record of max_doc documents and no
  // deletes. requires: the current record has no documents and no deletes
  // (a fatal check): the writer calls it once, when the segment is written.
  Segment with_max_doc(std::uint32_t max_doc) const;

 private:
  Index index_;
  SegmentMeta meta_;
};

}  // namespace sorvik
