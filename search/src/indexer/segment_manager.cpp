/*
 * Keeps two registers of segment entries keyed by segment id, committed and uncommitted, behind
 * one shared_mutex. Reads take the lock shared and hand out copies; changes take it exclusively.
 * New segments land in uncommitted, while replace_committed and restore put whole register
 * contents in place. A merge copies its inputs with start_merge and later swaps them for its
 * output with end_merge, which looks the ids up again. If a commit or restore has moved or dropped
 * an input meanwhile, end_merge reports an error and changes nothing.
 */
#include "search/src/indexer/segment_manager.h"

#include <mutex>

#include "base/log.h"

namespace sorvik {

namespace {
// Log target for the warning lines end_merge writes when it cannot find a merge's inputs.
constexpr std::string_view kSegmentManagerTarget = "sorvik::indexer::segment_manager";

// Ids in the map's iteration order; used only to build log text.
std::vector<SegmentId> ids_of(const std::unordered_map<SegmentId, SegmentEntry, SegmentIdHash>& reg) {
  std::vector<SegmentId> ids;
  ids.reserve(reg.size());
  for (const auto& [id, entry] : reg) ids.push_back(id);
  return ids;
}
}  // namespace

// Each id rendered with debug() and separated by ", ": two ids give "[a, b]", none gives "[]".
std::string segment_ids_debug(const std::vector<SegmentId>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) out += ", ";
    out += ids[i].debug();
  }
  out += "]";
  return out;
}

SegmentManager::SegmentManager(const std::vector<SegmentMeta>& metas, const DeleteCursor& cursor) {
  // insert_or_assign: when metas holds the same id twice, the later meta wins.
  for (const auto& meta : metas) committed_.insert_or_assign(meta->segment_id, SegmentEntry{meta, std::nullopt, cursor});
}

void SegmentManager::add_segment(SegmentEntry entry) {
  std::unique_lock lock(mu_);
  // Read before the move below, because the entry is moved into the map.
  const SegmentId id = entry.segment_id();
  uncommitted_.insert_or_assign(id, std::move(entry));
}

std::vector<SegmentEntry> SegmentManager::all_entries() const {
  std::shared_lock lock(mu_);
  std::vector<SegmentEntry> out;
  out.reserve(uncommitted_.size() + committed_.size());
  for (const auto& [id, entry] : uncommitted_) out.push_back(entry);
  for (const auto& [id, entry] : committed_) out.push_back(entry);
  return out;
}

void SegmentManager::replace_committed(std::vector<SegmentEntry> entries) {
  std::unique_lock lock(mu_);
  // Any entry not in the given list is dropped from both registers, including uncommitted segments
  // a merge may still be working on.
  uncommitted_.clear();
  committed_.clear();
  for (auto& entry : entries) {
    const SegmentId id = entry.segment_id();
    committed_.insert_or_assign(id, std::move(entry));
  }
}

SegmentManager::Snapshot SegmentManager::snapshot() const {
  std::shared_lock lock(mu_);
  Snapshot out;
  for (const auto& [id, entry] : committed_) out.committed.push_back(entry);
  for (const auto& [id, entry] : uncommitted_) out.uncommitted.push_back(entry);
  return out;
}

void SegmentManager::restore(Snapshot snapshot) {
  std::unique_lock lock(mu_);
  committed_.clear();
  uncommitted_.clear();
  // Both registers are rebuilt exactly from the snapshot, discarding whatever was added or merged
  // since it was taken.
  for (auto& entry : snapshot.committed) {
    const SegmentId id = entry.segment_id();
    committed_.insert_or_assign(id, std::move(entry));
  }
  for (auto& entry : snapshot.uncommitted) {
    const SegmentId id = entry.segment_id();
    uncommitted_.insert_or_assign(id, std::move(entry));
  }
}

std::vector<SegmentMeta> SegmentManager::committed_segment_metas() {
  {
    std::unique_lock lock(mu_);
    // Entries whose every document is deleted (num_alive_docs is zero) are erased under the
    // exclusive lock. That lock is released before the shared one below is taken for the copy.
    std::erase_if(committed_, [](const auto& item) { return item.second.num_alive_docs() == 0; });
  }
  std::shared_lock lock(mu_);
  std::vector<SegmentMeta> out;
  out.reserve(committed_.size());
  for (const auto& [id, entry] : committed_) out.push_back(entry.meta);
  return out;
}

SegmentManager::Mergeable SegmentManager::mergeable_entries(
    const std::unordered_set<SegmentId, SegmentIdHash>& in_merge) const {
  std::shared_lock lock(mu_);
  Mergeable out;
  for (const auto& [id, entry] : committed_) {
    // Segments already being merged are left out, so a merge policy never picks the same input
    // twice.
    if (!in_merge.contains(id)) out.committed.push_back(entry.meta);
  }
  for (const auto& [id, entry] : uncommitted_) {
    if (!in_merge.contains(id)) out.uncommitted.push_back(entry.meta);
  }
  return out;
}

bool SegmentManager::holds_all(const Register& reg, const std::vector<SegmentId>& ids) {
  // An empty register answers false even for an empty id list; both callers deal with empty lists
  // before asking.
  if (reg.empty()) return false;
  for (const auto& id : ids) {
    if (!reg.contains(id)) return false;
  }
  return true;
}

EngineResult<std::vector<SegmentEntry>> SegmentManager::start_merge(const std::vector<SegmentId>& ids) const {
  std::shared_lock lock(mu_);
  std::vector<SegmentEntry> out;
  if (ids.empty()) return out;
  // Uncommitted is tried first. A list whose ids are spread over both registers matches neither
  // and is refused.
  const Register* reg = holds_all(uncommitted_, ids) ? &uncommitted_ : holds_all(committed_, ids) ? &committed_ : nullptr;
  if (reg == nullptr) {
    return std::unexpected(EngineError::invalid_argument(
        "Merge operation sent for segments that are not all uncommitted or committed."));
  }
  out.reserve(ids.size());
  // at() finds every id because holds_all has just checked them under the same lock.
  for (const auto& id : ids) out.push_back(reg->at(id));
  return out;
}

EngineResult<SegmentsStatus> SegmentManager::end_merge(const std::vector<SegmentId>& ids,
                                                       std::optional<SegmentEntry> output) {
  std::unique_lock lock(mu_);
  Register* reg = nullptr;
  SegmentsStatus status = SegmentsStatus::Uncommitted;
  // An empty input list goes to uncommitted, and only the output, if any, is inserted.
  if (ids.empty()) {
    reg = &uncommitted_;
  } else if (holds_all(uncommitted_, ids)) {
    reg = &uncommitted_;
  } else if (holds_all(committed_, ids)) {
    reg = &committed_;
    status = SegmentsStatus::Committed;
  }
  if (reg == nullptr) {
    if (orvel::base::log_enabled(orvel::base::Level::kWarn, kSegmentManagerTarget)) {
      orvel::base::log_warn(kSegmentManagerTarget, "segment_ids: " + segment_ids_debug(ids) +
                                                       ", committed_ids: " + segment_ids_debug(ids_of(committed_)) +
                                                       ", uncommitted_ids " + segment_ids_debug(ids_of(uncommitted_)));
      orvel::base::log_warn(kSegmentManagerTarget, "couldn't find segment in SegmentManager");
    }
    return std::unexpected(EngineError::invalid_argument(
        "The segments that were merged could not be found in the SegmentManager. This is not necessarily a bug, "
        "and can happen after a rollback for instance."));
  }
  // Inputs are erased and the output is inserted under one exclusive lock, so a reader sees either
  // all inputs or the output.
  for (const auto& id : ids) reg->erase(id);
  if (output) {
    const SegmentId id = output->segment_id();
    reg->insert_or_assign(id, std::move(*output));
  }
  // Tells the caller which register received the output.
  return status;
}

}  // namespace sorvik
