// Which segments should be merged into one.
//
// The segment updater asks its policy at every consideration, once for the
// uncommitted segments and once for the committed ones; committed and
// uncommitted segments are never merged together.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "search/src/index/index_meta.h"
#include "search/src/index/segment_id.h"

namespace sorvik {

// Segments to merge together into one, in the policy's order.
struct MergeCandidate {
  std::vector<SegmentId> segment_ids;
};

class MergePolicy {
 public:
  virtual ~MergePolicy() = default;
  virtual std::string debug() const = 0;
  // No side effect, no state kept between calls.
  virtual std::vector<MergeCandidate> compute_merge_candidates(const std::vector<SegmentMeta>& segments) const = 0;
};

// Sorts segments by size, groups them into levels whose sizes lie within a
// fixed ratio on a base-2 logarithmic scale, and proposes every level with
// enough segments or with a segment holding too many deleted documents.
// Segments too large are left alone.
class LogMergePolicy final : public MergePolicy {
 public:
  std::uint64_t min_num_segments = 8;             // a level with this many segments is merged
  std::uint64_t max_docs_before_merge = 10'000'000;  // larger segments (live documents) are never merged
  std::uint32_t min_layer_size = 10'000;          // smaller segments count as this size
  double level_log_size = 0.75;                   // width of a level on the log2 scale
  float del_docs_ratio_before_merge = 1.0F;       // a deleted ratio above this merges the level

  // LogMergePolicy { min_num_segments: 8, ... } with the floats as 0.75
  // and 1.0.
  std::string debug() const override;
  // One candidate per kept level, largest level first, ids in level order.
  std::vector<MergeCandidate> compute_merge_candidates(const std::vector<SegmentMeta>& segments) const override;
};

}  // namespace sorvik
