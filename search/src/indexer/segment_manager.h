// The segments a writer knows of: those of its last commit (committed) and
// those written or merged since (uncommitted), each with what is needed to
// keep applying deletes to it.
//
// The segment updater's thread is the only one that changes the registers
// (deleting every document is a deletion like any other: it leaves them as
// they are). One lock covers both registers; nothing holds it while
// reading or writing files. Every list handed out is a copy: a merge works
// on its copies while commits replace the registers' entries, and the two
// meet again in end_merge, which goes by segment id.
#pragma once

#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "search/src/error.h"
#include "search/src/index/alive_bitset.h"
#include "search/src/index/index_meta.h"
#include "search/src/indexer/delete_queue.h"

namespace sorvik {

// One segment as the writer tracks it. Copies share the meta and hold their
// own cursor position and bitset.
struct SegmentEntry {
  SegmentMeta meta;
  // The survivors computed for a freshly written segment before it was
  // handed over; absent for segments read from meta.json and for merge
  // outputs. Later deletes go to .del files, never into it.
  std::optional<BitSet> alive_bitset;
  // The first deletion not yet applied to this segment.
  DeleteCursor delete_cursor;

  const SegmentId& segment_id() const { return meta->segment_id; }
  std::uint32_t num_deleted_docs() const { return meta->deletes ? meta->deletes->num_deleted_docs : 0; }
  std::uint32_t num_alive_docs() const { return meta->max_doc - num_deleted_docs(); }
};

// The register in which the inputs of a merge were found.
enum class SegmentsStatus { Committed, Uncommitted };

// Segment ids as the merge log lines show them: [Seg("0a1b2c3d"), ...].
std::string segment_ids_debug(const std::vector<SegmentId>& ids);

class SegmentManager {
 public:
  // Every meta committed, with a copy of the cursor and no bitset.
  SegmentManager(const std::vector<SegmentMeta>& metas, const DeleteCursor& cursor);
  SegmentManager(const SegmentManager&) = delete;
  SegmentManager& operator=(const SegmentManager&) = delete;

  // Into the uncommitted register, replacing an entry of the same id.
  void add_segment(SegmentEntry entry);
  // Copies of every entry: the uncommitted ones first.
  std::vector<SegmentEntry> all_entries() const;
  // Both registers emptied, then every entry given becomes committed.
  void replace_committed(std::vector<SegmentEntry> entries);
  // The registers as they are, to be put back with restore() when what was
  // built on them cannot be made durable.
  struct Snapshot {
    std::vector<SegmentEntry> committed;
    std::vector<SegmentEntry> uncommitted;
  };
  Snapshot snapshot() const;
  void restore(Snapshot snapshot);
  // Drops the committed entries without a live document left, then answers
  // the metas of the committed entries.
  std::vector<SegmentMeta> committed_segment_metas();
  // The metas of the committed and of the uncommitted entries whose ids are
  // not in in_merge.
  struct Mergeable {
    std::vector<SegmentMeta> committed;
    std::vector<SegmentMeta> uncommitted;
  };
  Mergeable mergeable_entries(const std::unordered_set<SegmentId, SegmentIdHash>& in_merge) const;
  // Copies of the entries of the ids, in their order, when every id is in
  // one register; else InvalidArgument "Merge operation sent for segments
  // that are not all uncommitted or committed.".
  EngineResult<std::vector<SegmentEntry>> start_merge(const std::vector<SegmentId>& ids) const;
  // Replaces the inputs by the output in the register that holds them all
  // and answers that register; InvalidArgument "The segments that were
  // merged could not be found in the SegmentManager. ..." (and two warn
  // lines) when no register does, leaving both untouched.
  EngineResult<SegmentsStatus> end_merge(const std::vector<SegmentId>& ids, std::optional<SegmentEntry> output);

 private:
  using Register = std::unordered_map<SegmentId, SegmentEntry, SegmentIdHash>;
  static bool holds_all(const Register& reg, const std::vector<SegmentId>& ids);

  mutable std::shared_mutex mu_;
  Register uncommitted_;
  Register committed_;
};

}  // namespace sorvik
