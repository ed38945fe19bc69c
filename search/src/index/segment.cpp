/*
 * Opens a segment's component files through the index's directory, and derives the written record
 * of a segment from its empty one.
 */
#include "search/src/index/segment.h"

#include "base/panic.h"

namespace sorvik {

std::expected<FileSlice, OpenReadError> Segment::open_read(SegmentComponent component) const {
  return index_.directory().open_read(relative_path(component));
}

std::expected<WriteHandle, OpenWriteError> Segment::open_write(SegmentComponent component) const {
  return index_.directory().open_write(relative_path(component));
}

Segment Segment::with_max_doc(std::uint32_t max_doc) const {
  ORVEL_CHECK(meta_->max_doc == 0);
  ORVEL_CHECK(!meta_->deletes.has_value());
  // Same id and index; the new record is registered through the index.
  return Segment(index_, index_.track_segment_meta(InnerSegmentMeta{meta_->segment_id, max_doc, std::nullopt}));
}

}  // namespace sorvik
