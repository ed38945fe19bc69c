/*
 * Maps a segment id and component to its file name, and lists the seven file names of a segment;
 * only the deletes name changes with the record, through its opstamp.
 */
#include "search/src/index/segment_component.h"

namespace sorvik {

std::string relative_path(const SegmentId& id, SegmentComponent component, Opstamp delete_opstamp) {
  std::string path = id.uuid_string();
  switch (component) {
    case SegmentComponent::Postings: return path + ".idx";
    case SegmentComponent::Positions: return path + ".pos";
    case SegmentComponent::FastFields: return path + ".fast";
    case SegmentComponent::FieldNorms: return path + ".fieldnorm";
    case SegmentComponent::Terms: return path + ".term";
    case SegmentComponent::Store: return path + ".store";
    case SegmentComponent::Delete:
      // Opstamp 42 gives <id>.42.del, so deletes written at different opstamps land in different
      // files.
      return path + "." + std::to_string(delete_opstamp) + ".del";
  }
  // Reached only for a value outside the enumerators, and yields the bare id.
  return path;
}

std::string relative_path(const InnerSegmentMeta& meta, SegmentComponent component) {
  return relative_path(meta.segment_id, component, meta.deletes ? meta.deletes->opstamp : 0);
}

std::set<std::string> list_files(const InnerSegmentMeta& meta) {
  std::set<std::string> files;
  for (SegmentComponent component : kAllSegmentComponents) files.insert(relative_path(meta, component));
  return files;
}

}  // namespace sorvik
