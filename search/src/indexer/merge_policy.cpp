/*
 * Implements the log-scale merge policy. Segments whose live documents stay under the cap are
 * sorted largest first by max_doc and cut into levels on a log2 scale of their live size. Each
 * level with enough segments, or with one segment past the deleted-ratio threshold, becomes one
 * candidate. The two helpers count a segment with no delete record as having no deletions.
 */
#include "search/src/indexer/merge_policy.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "search/common/debug_text.h"

namespace sorvik {

namespace {

std::uint32_t live_docs(const InnerSegmentMeta& meta) {
  return meta.max_doc - (meta.deletes ? meta.deletes->num_deleted_docs : 0);
}

// A segment with no documents reports a ratio of 0 instead of dividing by zero.
float deleted_ratio(const InnerSegmentMeta& meta) {
  if (meta.max_doc == 0) return 0.0F;
  const std::uint32_t deleted = meta.deletes ? meta.deletes->num_deleted_docs : 0;
  return static_cast<float>(deleted) / static_cast<float>(meta.max_doc);
}

}  // namespace

std::string LogMergePolicy::debug() const {
  return "LogMergePolicy { min_num_segments: " + std::to_string(min_num_segments) +
         ", max_docs_before_merge: " + std::to_string(max_docs_before_merge) +
         ", min_layer_size: " + std::to_string(min_layer_size) + ", level_log_size: " + f64_debug_text(level_log_size) +
         ", del_docs_ratio_before_merge: " + f32_debug_text(del_docs_ratio_before_merge) + " }";
}

std::vector<MergeCandidate> LogMergePolicy::compute_merge_candidates(const std::vector<SegmentMeta>& segments) const {
  std::vector<const InnerSegmentMeta*> kept;
  for (const auto& s : segments) {
    // Live documents are compared, so a segment whose max_doc is over the cap but whose deletions
    // bring it back under it is still kept.
    if (std::uint64_t{live_docs(*s)} <= max_docs_before_merge) kept.push_back(&*s);
  }
  if (kept.empty()) return {};
  // Stable, so segments of equal max_doc keep their input order, both in their level and in the
  // candidate's ids.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const InnerSegmentMeta* a, const InnerSegmentMeta* b) { return a->max_doc > b->max_doc; });

  std::vector<std::vector<const InnerSegmentMeta*>> levels;
  double current = std::numeric_limits<double>::max();
  for (const InnerSegmentMeta* s : kept) {
    // Example with the defaults: live sizes 100000, 60000 and 20000 give log2 16.61, 15.87 and
    // 14.29. The first opens a level at 16.61. 15.87 is not below 15.86, so it joins that level.
    // 14.29 is below it and opens the next level. A level is measured from its first segment, and
    // every segment under 10000 counts as 10000.
    const std::uint32_t size = std::max(live_docs(*s), min_layer_size);
    const double log_size = std::log2(static_cast<double>(size));
    if (levels.empty() || log_size < current - level_log_size) {
      // The first segment always opens a level: the running value starts at
      // the largest double, and every size is far below it.
      if (log_size < current - level_log_size) current = log_size;
      levels.emplace_back();
    }
    levels.back().push_back(s);
  }

  std::vector<MergeCandidate> out;
  for (const auto& level : levels) {
    const bool many = level.size() >= min_num_segments;
    const bool too_many_deleted = std::any_of(level.begin(), level.end(), [&](const InnerSegmentMeta* s) {
      return deleted_ratio(*s) > del_docs_ratio_before_merge;
    });
    if (!many && !too_many_deleted) continue;
    MergeCandidate candidate;
    candidate.segment_ids.reserve(level.size());
    for (const InnerSegmentMeta* s : level) candidate.segment_ids.push_back(s->segment_id);
    out.push_back(std::move(candidate));
  }
  return out;
}

}  // namespace sorvik
