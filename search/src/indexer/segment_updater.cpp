/*
 * Runs every change to the segment registers as a job on a single updater thread and every merge
 * on a merge pool, and answers each caller through a one-shot future. Jobs go through submit,
 * which counts them in pending_ so wait_merging_threads can block until both pools are idle, and
 * which refuses work once shutdown has taken the pool away. A commit advances deletes, commits
 * every entry, writes meta.json and collects garbage. A merge applies its inputs' deletes and
 * writes the new segment on a merge thread, then queues end_merge on the updater thread and waits
 * for it. After each change, consider_merge_options asks the policy for new merges.
 */
#include "search/src/indexer/segment_updater.h"

#include <algorithm>
#include <unordered_set>

#include "base/log.h"
#include "base/panic.h"
#include "search/common/debug_text.h"
#include "search/src/index/segment.h"
#include "search/src/index/segment_component.h"
#include "search/src/indexer/segment_merger.h"
#include "search/src/indexer/segment_deletes.h"
#include "search/src/indexer/segment_serializer.h"

namespace sorvik {

namespace {

constexpr std::string_view kUpdaterTarget = "sorvik::indexer::segment_updater";

EngineError killed_error() { return EngineError::system_error(std::string(kSegmentUpdaterKilled)); }

// Builds the text of an InnerSegmentMeta for the end-merge log line. When no delete record exists,
// deletes reads "None".
std::string segment_meta_debug(const InnerSegmentMeta& meta) {
  std::string deletes = "None";
  if (meta.deletes) {
    deletes = "Some(DeleteMeta { num_deleted_docs: " + std::to_string(meta.deletes->num_deleted_docs) +
              ", opstamp: " + std::to_string(meta.deletes->opstamp) + " })";
  }
  return "SegmentMeta { segment_id: " + meta.segment_id.debug() + ", max_doc: " + std::to_string(meta.max_doc) +
         ", deletes: " + deletes + " }";
}

// A record with zero deleted documents counts as having none, the same as a missing record.
bool has_deleted_docs(const SegmentMeta& meta) { return meta->deletes && meta->deletes->num_deleted_docs != 0; }

}  // namespace

// Members are initialised in declaration order, and manager_ comes before active_meta_. So
// manager_ reads active.segments before active is moved into the shared meta.
SegmentUpdater::SegmentUpdater(Index index, Stamper stamper, IndexMeta active, const DeleteCursor& cursor)
    : index_(std::move(index)),
      stamper_(std::move(stamper)),
      manager_(active.segments, cursor),
      active_meta_(std::make_shared<const IndexMeta>(std::move(active))),
      policy_(std::make_shared<const LogMergePolicy>()) {}

EngineResult<std::unique_ptr<SegmentUpdater>> SegmentUpdater::create(Index index, Stamper stamper,
                                                                     const DeleteCursor& delete_cursor,
                                                                     std::size_t merge_threads) {
  auto meta = index.load_metas();
  if (!meta) return std::unexpected(meta.error());
  // Built with new because the constructor is private, which make_unique cannot reach.
  std::unique_ptr<SegmentUpdater> updater(
      new SegmentUpdater(std::move(index), std::move(stamper), std::move(*meta), delete_cursor));
  auto updater_pool = orvel::base::ThreadPool::start(1, "segment_updater");
  if (!updater_pool) return std::unexpected(EngineError::system_error("Failed to spawn segment updater thread"));
  // A request for zero merge threads still starts one thread.
  auto merge_pool = orvel::base::ThreadPool::start(std::max<std::size_t>(merge_threads, 1), "merge_thread_");
  if (!merge_pool) return std::unexpected(EngineError::system_error("Failed to spawn segment merging thread"));
  updater->updater_pool_ = std::move(*updater_pool);
  updater->merge_pool_ = std::move(*merge_pool);
  return updater;
}

SegmentUpdater::~SegmentUpdater() { shutdown(); }

void SegmentUpdater::shutdown() {
  kill();
  // Merges first: a running merge may still queue its end-of-merge job on
  // the updater thread, which must be there to answer it. Updater jobs
  // that try to start merges meanwhile find the merge pool gone.
  std::unique_ptr<orvel::base::ThreadPool> merges;
  {
    // The pool is moved out under the lock, then destroyed outside it. A job that calls submit
    // while the pool is being torn down then finds the pointer null and does not block on
    // pools_mu_.
    std::lock_guard lock(pools_mu_);
    merges = std::move(merge_pool_);
  }
  merges.reset();
  std::unique_ptr<orvel::base::ThreadPool> updater;
  {
    std::lock_guard lock(pools_mu_);
    updater = std::move(updater_pool_);
  }
  updater.reset();
}

// The member pointer selects updater_pool_ or merge_pool_, so both pools share one checked and
// counted path.
bool SegmentUpdater::submit(std::unique_ptr<orvel::base::ThreadPool> SegmentUpdater::*pool,
                            orvel::base::ThreadPool::Job job) {
  {
    std::lock_guard lock(pools_mu_);
    if (this->*pool) {
      {
        std::lock_guard pending(pending_mu_);
        // Counted before execute, so a job that finishes at once cannot decrement pending_ below
        // the count of jobs queued.
        ++pending_;
      }
      (this->*pool)->execute(std::move(job));
      return true;
    }
  }
  return false;  // job, and the channel it carries, dropped here, outside the lock
}

void SegmentUpdater::job_done() {
  std::lock_guard lock(pending_mu_);
  // Only the transition to zero wakes the waiters in wait_merging_threads.
  if (--pending_ == 0) pending_cv_.notify_all();
}

void SegmentUpdater::wait_merging_threads() {
  std::unique_lock lock(pending_mu_);
  pending_cv_.wait(lock, [&] { return pending_ == 0; });
}

std::shared_ptr<const IndexMeta> SegmentUpdater::load_meta() const {
  std::shared_lock lock(active_meta_mu_);
  return active_meta_;
}

std::shared_ptr<const MergePolicy> SegmentUpdater::merge_policy() const {
  std::shared_lock lock(policy_mu_);
  return policy_;
}

void SegmentUpdater::set_merge_policy(std::shared_ptr<const MergePolicy> policy) {
  std::unique_lock lock(policy_mu_);
  policy_ = std::move(policy);
}

void SegmentUpdater::set_merge_observer(MergeObserver observer) {
  // An empty observer is stored as null, so run_merge's null check skips the call.
  auto held = observer ? std::make_shared<const MergeObserver>(std::move(observer)) : nullptr;
  std::unique_lock lock(policy_mu_);
  merge_observer_ = std::move(held);
}

FutureResult<void> SegmentUpdater::schedule_add_segment(SegmentEntry entry) {
  // A killed updater answers at once and queues nothing.
  if (!is_alive()) return FutureResult<void>::failed(killed_error());
  auto [tx, rx] = orvel::base::oneshot<EngineResult<void>>();
  // The result of submit is ignored. If the pool is gone, the job and tx are dropped, and rx
  // reports kUpdaterFutureFailed.
  submit(&SegmentUpdater::updater_pool_, [this, entry = std::move(entry), tx = std::move(tx)]() mutable {
    manager_.add_segment(std::move(entry));
    consider_merge_options();
    std::move(tx).send(EngineResult<void>());
    job_done();
  });
  return FutureResult<void>(std::move(rx), kUpdaterFutureFailed);
}

FutureResult<Opstamp> SegmentUpdater::schedule_commit(Opstamp opstamp, std::optional<std::string> payload) {
  if (!is_alive()) return FutureResult<Opstamp>::failed(killed_error());
  auto [tx, rx] = orvel::base::oneshot<EngineResult<Opstamp>>();
  submit(&SegmentUpdater::updater_pool_, [this, opstamp, payload = std::move(payload), tx = std::move(tx)]() mutable {
    std::move(tx).send(commit_job(opstamp, payload));
    job_done();
  });
  return FutureResult<Opstamp>(std::move(rx), kUpdaterFutureFailed);
}

EngineResult<Opstamp> SegmentUpdater::commit_job(Opstamp opstamp, const std::optional<std::string>& payload) {
  // Taken before any change, so a failed meta.json write can put back every register.
  SegmentManager::Snapshot before = manager_.snapshot();
  std::vector<SegmentEntry> entries = manager_.all_entries();
  for (auto& entry : entries) {
    // Deletes are applied to copies of the entries. The first failure returns before
    // replace_committed, so the registers stay unchanged.
    if (auto r = advance_deletes(index_, entry, opstamp); !r) return std::unexpected(r.error());
  }
  manager_.replace_committed(std::move(entries));
  if (auto r = store_meta(opstamp, payload); !r) {
    // The commit failed: what was committed before stays the committed
    // state, so that a merge rewriting meta.json later does not publish it.
    manager_.restore(std::move(before));
    return std::unexpected(r.error());
  }
  (void)garbage_collect_files();
  consider_merge_options();
  return opstamp;
}

EngineResult<void> SegmentUpdater::store_meta(Opstamp opstamp, const std::optional<std::string>& payload) {
  if (!is_alive()) return std::unexpected(killed_error());
  std::vector<SegmentMeta> segments = manager_.committed_segment_metas();
  // Larger segments come first. The sort is stable, so max_docs 10, 50, 10 become 50 and then the
  // two 10s in their first order.
  std::stable_sort(segments.begin(), segments.end(),
                   [](const SegmentMeta& a, const SegmentMeta& b) { return a->max_doc > b->max_doc; });
  IndexMeta meta{index_.settings(), std::move(segments), index_.schema(), opstamp, payload};
  // On a failed save, active_meta_ keeps the previous meta.
  if (auto r = save_metas(meta, index_.directory()); !r) return r;
  std::unique_lock lock(active_meta_mu_);
  active_meta_ = std::make_shared<const IndexMeta>(std::move(meta));
  return {};
}

EngineResult<GarbageCollectionResult> SegmentUpdater::garbage_collect_files() const {
  orvel::base::log_info(kUpdaterTarget, "Running garbage collection");
  // The commit on disk is read first: its files must survive even when no
  // record in this process names them any more (a commit whose meta.json
  // was replaced although the write reported a failure). Only this thread
  // writes meta.json, so it cannot change until the collection ends.
  auto bytes = index_.directory().read_all(META_FILEPATH);
  if (!bytes) return std::unexpected(EngineError(bytes.error()));
  // The raw bytes are viewed as text for the parser, without copying them.
  auto on_disk = parse_index_meta(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!on_disk) {
    // A meta.json that cannot be parsed is reported as corruption in that file. The collection
    // does not run, so nothing is deleted.
    return std::unexpected(EngineError(DataCorruption::in_file(std::string(META_FILEPATH), on_disk.error().debug())));
  }
  std::unordered_set<std::string> living;
  living.insert(std::string(META_FILEPATH));
  for (const auto& meta : on_disk->segments) {
    for (auto& f : list_files(meta)) living.insert(std::move(f));
  }
  return index_.directory().garbage_collect([&] {
    // The on-disk set is copied on each call, then extended with the files of every segment record
    // the index still lists as held.
    std::unordered_set<std::string> files = living;
    for (const auto& meta : index_.list_all_segment_metas()) {
      for (auto& f : list_files(*meta)) files.insert(std::move(f));
    }
    return files;
  });
}

void SegmentUpdater::consider_merge_options() {
  if (!is_alive()) return;
  const auto in_merge = merge_operations_.segments_in_merge();
  auto mergeable = manager_.mergeable_entries(in_merge);
  // A single segment is worth merging only to drop its deleted documents.
  for (auto* list : {&mergeable.committed, &mergeable.uncommitted}) {
    if (list->size() == 1 && !has_deleted_docs((*list)[0])) list->clear();
  }
  const auto policy = merge_policy();
  std::vector<MergeOperation> operations;
  const Opstamp current_opstamp = stamper_.stamp();
  // Uncommitted merges target the current stamp, and committed ones target the last commit's
  // opstamp. A merge of committed segments therefore applies only deletes that are already
  // committed.
  for (auto& candidate : policy->compute_merge_candidates(mergeable.uncommitted)) {
    // Tracking marks the segments as in merge at once, so the next call leaves them out of
    // mergeable_entries.
    operations.push_back(merge_operations_.track({current_opstamp, std::move(candidate.segment_ids)}));
  }
  const Opstamp commit_opstamp = load_meta()->opstamp;
  for (auto& candidate : policy->compute_merge_candidates(mergeable.committed)) {
    operations.push_back(merge_operations_.track({commit_opstamp, std::move(candidate.segment_ids)}));
  }
  // Nothing waits for these merges: their answers are dropped.
  for (auto& operation : operations) (void)start_merge(std::move(operation));
}

FutureResult<std::optional<SegmentMeta>> SegmentUpdater::start_merge(MergeOperation operation) {
  // A merge over no segment is a programming error, so it panics rather than returning an error.
  if (operation->segment_ids.empty()) orvel::base::panic("Segment_ids cannot be empty.");
  // Fails when the ids are not all in one register; the caller then gets the error without
  // anything being queued.
  auto inputs = manager_.start_merge(operation->segment_ids);
  if (!inputs) {
    orvel::base::log_warn(kUpdaterTarget, "Starting the merge failed for the following reason. This is not fatal. " +
                                              inputs.error().display());
    return FutureResult<std::optional<SegmentMeta>>::failed(std::move(inputs.error()));
  }
  orvel::base::log_info(kUpdaterTarget, "Starting merge  - " + segment_ids_debug(operation->segment_ids));
  auto [tx, rx] = orvel::base::oneshot<EngineResult<std::optional<SegmentMeta>>>();
  submit(&SegmentUpdater::merge_pool_,
         [this, inputs = std::move(*inputs), operation = std::move(operation), tx = std::move(tx)]() mutable {
           run_merge(std::move(inputs), std::move(operation), std::move(tx));
           job_done();
         });
  return FutureResult<std::optional<SegmentMeta>>(std::move(rx), kMergeFailed);
}

EngineResult<std::optional<SegmentEntry>> SegmentUpdater::merge_segments(std::vector<SegmentEntry>& inputs,
                                                                         const MergeOperation& operation) {
  for (auto& entry : inputs) {
    // Every input is brought to the operation's target opstamp, so the merge drops the deletes
    // visible at that stamp.
    if (auto r = advance_deletes(index_, entry, operation->target_opstamp); !r) return std::unexpected(r.error());
  }
  // Counted once the deletes are applied: inputs whose documents are all
  // gone merge into nothing rather than into an empty segment.
  std::uint64_t live = 0;
  for (const auto& entry : inputs) live += entry.num_alive_docs();
  // An empty optional means the merge wrote nothing. end_merge then removes the inputs without
  // adding a segment.
  if (live == 0) return std::optional<SegmentEntry>();

  const Segment output = index_.new_segment();
  std::vector<Segment> segments;
  segments.reserve(inputs.size());
  for (const auto& entry : inputs) segments.emplace_back(index_, entry.meta);
  // No extra alive sets are passed, so each input's own deletes decide which documents survive.
  auto merger = IndexMerger::open(index_.schema(), std::move(segments));
  if (!merger) return std::unexpected(merger.error());
  auto serializer = SegmentSerializer::for_segment(output);
  if (!serializer) return std::unexpected(serializer.error());
  auto num_docs = std::move(*merger).write(std::move(*serializer));
  if (!num_docs) return std::unexpected(num_docs.error());
  // The output starts with no delete record, because its documents are all live after the merge.
  SegmentMeta meta = index_.track_segment_meta(InnerSegmentMeta{output.id(), *num_docs, std::nullopt});
  return std::optional<SegmentEntry>(SegmentEntry{std::move(meta), std::nullopt, inputs.front().delete_cursor});
}

void SegmentUpdater::run_merge(std::vector<SegmentEntry> inputs, MergeOperation operation, MergeSender answer) {
  // Checked before any file is written, so a merge queued before the kill does no work.
  if (!is_alive()) {
    std::move(answer).send(std::unexpected(killed_error()));
    return;
  }
  // Replaced by merge_segments; it only gives the variable a value before the try block.
  EngineResult<std::optional<SegmentEntry>> merged = std::optional<SegmentEntry>();
  try {
    // If this throws, run_merge returns without answering. answer is dropped, and the waiter sees
    // the closed channel as kMergeFailed.
    merged = merge_segments(inputs, operation);
  } catch (const std::exception&) {
    // A merge that throws (out of memory, most likely) leaves its inputs
    // where they are, like any failed merge; the service goes on, and the
    // waiter, if any, learns the merge failed.
    orvel::base::log_error(kUpdaterTarget, "uncaught merge panic");
    return;
  }
  if (!merged) {
    orvel::base::log_warn(kUpdaterTarget, "Merge of " + segment_ids_debug(operation->segment_ids) +
                                              " was cancelled: " + merged.error().debug());
    std::move(answer).send(std::unexpected(std::move(merged.error())));
    return;
  }
  // A merge that ends after the kill drops its output unregistered, and its files are left for
  // garbage collection.
  if (!is_alive()) {
    std::move(answer).send(std::unexpected(killed_error()));
    return;
  }
  std::optional<SegmentMeta> output_meta;
  if (*merged) output_meta = (*merged)->meta;
  auto [tx, rx] = orvel::base::oneshot<EngineResult<void>>();
  // Installing the output must happen on the updater thread, so the merge thread queues end_merge
  // there and blocks on its answer.
  const bool queued = submit(&SegmentUpdater::updater_pool_,
                             [this, operation, output = std::move(*merged), tx = std::move(tx)]() mutable {
                               std::move(tx).send(end_merge(operation, std::move(output)));
                               job_done();
                             });
  EngineResult<void> installed =
      queued ? FutureResult<void>(std::move(rx), kUpdaterFutureFailed).wait()
             : std::unexpected(EngineError::system_error(std::string(kUpdaterFutureFailed)));
  if (!installed) {
    std::move(answer).send(std::unexpected(std::move(installed.error())));
    return;
  }
  std::shared_ptr<const MergeObserver> observer;
  {
    std::shared_lock lock(policy_mu_);
    observer = merge_observer_;
  }
  // Only a merge that produced a segment and was installed notifies the observer. The observer
  // runs on this merge thread.
  if (observer && output_meta) (*observer)((*output_meta)->max_doc);
  std::move(answer).send(std::move(output_meta));
}

EngineResult<void> SegmentUpdater::end_merge(const MergeOperation& operation, std::optional<SegmentEntry> output) {
  orvel::base::log_info(kUpdaterTarget,
                        "End merge " + (output ? "Some(" + segment_meta_debug(*output->meta) + ")" : std::string("None")));
  if (output) {
    // Deletes committed while the merge ran reach its output now.
    const Opstamp committed = load_meta()->opstamp;
    DeleteCursor cursor = output->delete_cursor;
    const DeleteOperation* pending = cursor.get();
    if (pending != nullptr && pending->opstamp < committed) {
      if (auto r = advance_deletes(index_, *output, committed); !r) {
        orvel::base::log_error(kUpdaterTarget, "Merge of " + segment_ids_debug(operation->segment_ids) +
                                                   " was cancelled (advancing deletes failed): " + r.error().debug());
        return r;
      }
    }
  }
  // Captured before the registers change, so a committed merge rewrites meta.json with the last
  // commit's own opstamp and payload. The commit point does not move.
  auto previous = load_meta();
  auto status = manager_.end_merge(operation->segment_ids, std::move(output));
  if (!status) return std::unexpected(status.error());
  // Merging uncommitted segments leaves meta.json alone, because no committed segment changed.
  if (*status == SegmentsStatus::Committed) {
    if (auto r = store_meta(previous->opstamp, previous->payload); !r) return r;
  }
  consider_merge_options();
  // Released before collecting, so this meta no longer holds the merged inputs' segment records,
  // and their files can be deleted.
  previous.reset();
  (void)garbage_collect_files();
  return {};
}

}  // namespace sorvik
