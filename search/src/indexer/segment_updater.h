// The single owner of every change to a writer's segment metadata.
//
// Each change runs as a job on one thread ("segment_updater"), in the order
// the jobs were submitted: registering a freshly written segment,
// committing, and installing the result of a merge never run at the same
// time. The updater writes meta.json, deletes the files nothing needs any
// more (garbage collection), and after every change asks the merge policy
// for merges and runs them on its merge threads ("merge_thread_<n>").
//
// One updater exists per IndexWriter, which owns it. Its threads never
// outlive it: destruction (shutdown) kills it, lets running merges finish
// (a merge that ends after the kill drops its output) and the jobs already
// queued run, and joins both pools. The writer destroys it before it
// releases the writer lock, so no thread of an old writer can still write
// or delete files once a new writer may take the folder.
//
// Soundness rules kept here:
//   - a commit whose meta.json cannot be written leaves the registers as
//     they were before it: a later merge that rewrites meta.json never
//     publishes the segments of a commit that was reported failed;
//   - once killed, no job writes meta.json and no merge starts; a job that
//     would have written it answers "Segment updater killed" rather than
//     success;
//   - garbage collection keeps every file of every segment record still
//     held in the process (commits, readers, merges, workers) and every
//     file the meta.json on disk names, and deletes only plain names the
//     managed list holds; when meta.json cannot be read it deletes nothing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/thread_pool.h"
#include "search/src/directory/managed_directory.h"
#include "search/src/error.h"
#include "search/src/index/index.h"
#include "search/src/index/index_meta.h"
#include "search/src/indexer/delete_queue.h"
#include "search/src/indexer/future_result.h"
#include "search/src/indexer/merge_operation.h"
#include "search/src/indexer/merge_policy.h"
#include "search/src/indexer/segment_manager.h"
#include "search/src/indexer/stamper.h"

namespace sorvik {

inline constexpr std::string_view kSegmentUpdaterKilled = "Segment updater killed";
inline constexpr std::string_view kUpdaterFutureFailed =
    "A segment_updater future did not succeed. This should never happen.";
inline constexpr std::string_view kMergeFailed = "Merge operation failed.";

class SegmentUpdater {
 public:
  // Reads meta.json (its error unchanged) into the committed register and
  // the active meta; starts the updater thread (SystemError "Failed to
  // spawn segment updater thread") and merge_threads merge threads
  // (SystemError "Failed to spawn segment merging thread"). The merge
  // policy is the default LogMergePolicy.
  static EngineResult<std::unique_ptr<SegmentUpdater>> create(Index index, Stamper stamper,
                                                              const DeleteCursor& delete_cursor,
                                                              std::size_t merge_threads);
  SegmentUpdater(const SegmentUpdater&) = delete;
  SegmentUpdater& operator=(const SegmentUpdater&) = delete;
  // shutdown().
  ~SegmentUpdater();

  // Registers a segment as uncommitted, then considers merges.
  FutureResult<void> schedule_add_segment(SegmentEntry entry);
  // Brings every segment's deletes up to opstamp, commits every segment,
  // writes meta.json with opstamp and payload, collects garbage and
  // considers merges; answers opstamp. On failure nothing that was
  // committed before changes (see the soundness rules above).
  FutureResult<Opstamp> schedule_commit(Opstamp opstamp, std::optional<std::string> payload);

  // From now on jobs are refused with SystemError "Segment updater
  // killed"; those already queued still run.
  void kill() { killed_.store(true, std::memory_order_seq_cst); }
  bool is_alive() const { return !killed_.load(std::memory_order_acquire); }

  // The meta of the last meta.json this updater wrote or read at creation.
  std::shared_ptr<const IndexMeta> load_meta() const;
  // Deletes the files that nothing needs any more; see the rules above.
  EngineResult<GarbageCollectionResult> garbage_collect_files() const;

  // The registers, for a look at them; only the updater's thread changes
  // them.
  SegmentManager& segment_manager() { return manager_; }
  std::shared_ptr<const MergePolicy> merge_policy() const;
  void set_merge_policy(std::shared_ptr<const MergePolicy> policy);
  // Told, on the merge thread, the number of documents each merge wrote
  // once its segment is installed (a merge into nothing, a failed or
  // cancelled one tells nothing). Replaces the observer set before.
  void set_merge_observer(MergeObserver observer);

  // A merge operation over the segments, registered as in merge for as
  // long as it is held.
  MergeOperation track_merge_operation(Opstamp target_opstamp, std::vector<SegmentId> segment_ids) {
    return merge_operations_.track({target_opstamp, std::move(segment_ids)});
  }
  // Queues the merge on a merge thread. Its answer: the new segment's meta,
  // nothing when the inputs held no live document, or the error that
  // stopped it (inputs not all in one register, answered at once; a failed
  // merge; the updater killed meanwhile); a merge thread that ends without
  // answering is the SystemError kMergeFailed. A failed merge leaves its
  // inputs where they were. The updater's own merges drop the answer.
  // requires: operation->segment_ids is not empty ("Segment_ids cannot be
  // empty.").
  FutureResult<std::optional<SegmentMeta>> start_merge(MergeOperation operation);

  // Blocks until no merge is queued or running and no job waits on the
  // updater thread. Nothing in the engine waits for merges; tests and
  // benchmarks do.
  void wait_merging_threads();
  // Kills the updater, waits for running merges and queued jobs, and
  // stops both pools. Idempotent.
  void shutdown();

 private:
  SegmentUpdater(Index index, Stamper stamper, IndexMeta active, const DeleteCursor& cursor);

  // Jobs of the updater thread.
  EngineResult<Opstamp> commit_job(Opstamp opstamp, const std::optional<std::string>& payload);
  EngineResult<void> store_meta(Opstamp opstamp, const std::optional<std::string>& payload);
  void consider_merge_options();
  EngineResult<void> end_merge(const MergeOperation& operation, std::optional<SegmentEntry> output);
  using MergeSender = FutureResult<std::optional<SegmentMeta>>::Sender;
  void run_merge(std::vector<SegmentEntry> inputs, MergeOperation operation, MergeSender answer);
  EngineResult<std::optional<SegmentEntry>> merge_segments(std::vector<SegmentEntry>& inputs,
                                                           const MergeOperation& operation);

  // Queues a job on one of the pools; false (the job dropped, so its
  // channel closes unanswered) once that pool is stopped.
  bool submit(std::unique_ptr<orvel::base::ThreadPool> SegmentUpdater::*pool, orvel::base::ThreadPool::Job job);
  void job_done();

  Index index_;
  Stamper stamper_;
  SegmentManager manager_;
  MergeInventory merge_operations_;
  std::atomic<bool> killed_{false};

  mutable std::shared_mutex active_meta_mu_;
  std::shared_ptr<const IndexMeta> active_meta_;
  mutable std::shared_mutex policy_mu_;
  std::shared_ptr<const MergePolicy> policy_;
  std::shared_ptr<const MergeObserver> merge_observer_;  // guarded by policy_mu_

  // Guards the pools' presence: a job is queued only while its pool runs.
  std::mutex pools_mu_;
  std::unique_ptr<orvel::base::ThreadPool> updater_pool_;
  std::unique_ptr<orvel::base::ThreadPool> merge_pool_;
  // Jobs queued and not yet ended, on both pools.
  std::mutex pending_mu_;
  std::condition_variable pending_cv_;
  std::size_t pending_ = 0;
};

}  // namespace sorvik
