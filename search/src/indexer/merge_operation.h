// A scheduled merge and the set of segments that running merges hold.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_set>
#include <vector>

#include "search/src/index/index_meta.h"
#include "search/src/index/inventory.h"
#include "search/src/index/segment_id.h"

namespace sorvik {

struct MergeOperationInner {
  Opstamp target_opstamp = 0;
  std::vector<SegmentId> segment_ids;
};

// Registered for as long as the merge job keeps it.
using MergeOperation = Tracked<MergeOperationInner>;

// Learns how many documents a finished merge wrote (a caller that frees
// memory after large work, say). Runs on the merge thread; must not call
// back into the writer.
using MergeObserver = std::function<void(std::uint64_t merged_docs)>;

class MergeInventory {
 public:
  MergeOperation track(MergeOperationInner op) { return inventory_.track(std::move(op)); }
  // Every segment named by a merge still held somewhere, once.
  std::unordered_set<SegmentId, SegmentIdHash> segments_in_merge() const {
    std::unordered_set<SegmentId, SegmentIdHash> out;
    for (const auto& op : inventory_.list()) out.insert(op->segment_ids.begin(), op->segment_ids.end());
    return out;
  }

 private:
  TrackedInventory<MergeOperationInner> inventory_;
};

}  // namespace sorvik
