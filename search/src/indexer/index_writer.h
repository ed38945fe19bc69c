// The single writer of one index.
//
// Every change is stamped with an opstamp from the writer's Stamper.
// Additions go through a bounded queue (10,000 batches) to a fixed set of
// indexing workers ("thrd-sorvik-index<n>"); each builds one segment at a
// time in memory, writes it out once its memory share is spent or the
// queue is closed, applies the deletions that reach it and hands it to the
// segment updater as an uncommitted segment. Deletions wait in the delete
// queue until a worker, a commit or a merge applies them. A commit closes
// the queue so that every worker writes out what it holds, restarts the
// workers on a new queue, and has the updater make everything durable in
// meta.json.
//
// The writer holds the folder's writer lock for its whole life: at most
// one writer exists per index folder across all processes. It is used by
// one caller at a time (the service guards it with its own lock).
//
// Soundness rules kept here:
//   - deleting every document is a deletion like the others, stamped after
//     everything before it: it reaches every document added before it,
//     whichever worker still holds it, none added after it, and the opstamp
//     never goes back;
//   - a worker that fails kills the current queue (additions fail at once,
//     no caller blocks on a queue nobody reads); the next commit joins every
//     worker, restarts the full set on a new queue and then reports the
//     first failure without committing;
//   - a deletion whose query cannot be compiled is reported as an error,
//     never as done;
//   - a rollback forgets everything since the last commit (additions,
//     deletions, segments written but not committed) and keeps the lock:
//     no other writer can slip in between.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "search/src/directory/directory.h"
#include "search/src/error.h"
#include "search/src/index/index.h"
#include "search/src/index/opstamp.h"
#include "search/src/indexer/merge_operation.h"
#include "search/src/schema/document.h"
#include "search/src/schema/term.h"

namespace sorvik {

class SegmentUpdater;
class Weight;

struct IndexWriterOptions {
  std::uint64_t memory_budget_per_thread = 0;  // 15,000,000 up to 4,293,967,294 bytes
  std::uint64_t num_worker_threads = 0;        // at least 1
  std::uint64_t num_merge_threads = 4;
};

// The workers and their shares for one overall budget: min(processors, 8)
// workers sharing it, fewer when a share would fall below 15,000,000
// bytes (at least one, which then gets the whole budget). Four merge
// threads.
IndexWriterOptions options_for_budget(std::uint64_t budget, std::uint64_t processors);

inline constexpr std::string_view kWriterKilledOnAdd =
    "An index writer was killed.. A worker thread encountered an error (io::Error most likely) or panicked.";
inline constexpr std::string_view kWriterKilledOnStart =
    "The index writer was killed. It can happen if an indexing worker encountered an Io error for instance.";
inline constexpr std::string_view kWriterLockBusy =
    "Failed to acquire index lock. If you are using a regular directory, this means there is already an "
    "`IndexWriter` working on this `Directory`, in this process or in a different process.";

class IndexWriter {
 public:
  // Checks the options (InvalidArgument with their texts), reads meta.json
  // (its opstamp becomes the first one handed out), starts the segment
  // updater and the workers. Any failure releases what was built, the lock
  // included.
  static EngineResult<IndexWriter> create(Index index, IndexWriterOptions options, LockFileGuard lock);

  IndexWriter(IndexWriter&&) noexcept;
  IndexWriter& operator=(IndexWriter&&) noexcept;
  // Closes the queue, lets the workers index what it holds and joins them
  // (their segments are dropped: nothing uncommitted survives), stops the
  // updater and its merges, and only then releases the writer lock.
  ~IndexWriter();

  // Queues the document; blocks while the queue is full. A document the
  // segment writer could not take (check_document) is refused with that
  // error before it is stamped or queued, and the writer goes on. Fails
  // with ErrorInThread (kWriterKilledOnAdd) once a worker of the current
  // queue has failed; the opstamp is used up then.
  EngineResult<Opstamp> add_document(DefaultDocument document);
  // Deletes the documents holding the term that were added before this
  // call. A term whose query cannot be compiled (a field that is not
  // indexed) is that error: nothing is queued.
  EngineResult<Opstamp> delete_term(const Term& term);
  // Deletes the documents the compiled query matches that were added
  // before this call.
  Opstamp delete_by_weight(std::shared_ptr<const Weight> weight);
  // Deletes every document added before this call; durable with the next
  // commit.
  Opstamp delete_all_documents();
  // Makes every addition and deletion so far durable; answers the commit's
  // opstamp. Blocks until the updater has written meta.json.
  EngineResult<Opstamp> commit();
  // Goes back to the last commit on disk: everything added or deleted
  // since is forgotten, as if the writer had just been created (meta.json
  // is read again), while the writer lock stays held. When the new state
  // cannot be built (meta.json unreadable, no threads) the writer is left
  // as it was and the error is answered.
  EngineResult<void> rollback();

  const Index& index() const;
  // The opstamp of meta.json when the writer was created.
  Opstamp committed_opstamp() const;
  SegmentUpdater& segment_updater();
  // From now on each finished merge is told to `observer` (see
  // MergeObserver), this writer's rollbacks included.
  void set_merge_observer(MergeObserver observer);
  // Blocks until no merge is queued or running (tests, benchmarks).
  void wait_merging_threads();

 private:
  struct State;
  explicit IndexWriter(std::unique_ptr<State> state);
  EngineResult<void> add_indexing_worker();
  std::unique_ptr<State> state_;
};

}  // namespace sorvik
