#include "search/src/indexer/index_writer.h"

#include <algorithm>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/log.h"
#include "base/processors.h"
#include "base/thread.h"
#include "search/src/index/segment.h"
#include "search/src/index/segment_reader.h"
#include "search/src/indexer/add_operation.h"
#include "search/src/indexer/delete_queue.h"
#include "search/src/indexer/segment_deletes.h"
#include "search/src/indexer/segment_updater.h"
#include "search/src/indexer/segment_writer.h"
#include "search/src/indexer/stamper.h"
#include "search/src/query/all_scorer.h"
#include "search/src/query/query.h"
#include "search/src/query/term_query.h"
#include "search/src/query/weight.h"

namespace sorvik {

namespace {

constexpr std::string_view kIndexWriterTarget = "sorvik::indexer::index_writer";
constexpr std::size_t kDocumentQueueCapacity = 10'000;
constexpr std::uint64_t kMemoryMargin = 1'000'000;
constexpr std::uint64_t kMinMemoryPerThread = 15'000'000;
constexpr std::uint64_t kMaxMemoryPerThread = 4'294'967'295ULL - kMemoryMargin;
constexpr std::uint64_t kMaxWorkers = 8;

// One or more additions handed to the workers as one queue item.
using AddBatch = std::vector<AddOperation>;
using BatchSender = orvel::base::Sender<AddBatch>;
using BatchReceiver = orvel::base::Receiver<AddBatch>;

// The state of one document queue that the writer and its workers share.
// Killed once a worker of the queue fails: additions then fail at once,
// and no new worker joins the queue.
struct IndexWriterStatus {
  explicit IndexWriterStatus(BatchReceiver receiver) : receiver(std::move(receiver)) {}

  bool is_alive() const { return alive.load(std::memory_order_relaxed); }
  void kill() {
    alive.store(false, std::memory_order_relaxed);
    std::unique_lock lock(mu);
    receiver.reset();
  }
  std::optional<BatchReceiver> receiver_copy() const {
    std::shared_lock lock(mu);
    return receiver;
  }

  std::atomic<bool> alive{true};
  mutable std::shared_mutex mu;
  std::optional<BatchReceiver> receiver;
};

// Every document of a segment: the deletion that empties the index.
class AllDocumentsWeight final : public Weight {
 public:
  EngineResult<std::unique_ptr<Scorer>> scorer(const SegmentReader& segment, Score) const override {
    return std::make_unique<AllScorer>(segment.max_doc());
  }
  EngineResult<ScoreExplanation> explain(const SegmentReader& segment, DocId doc) const override {
    if (doc >= segment.max_doc()) return std::unexpected(does_not_match(doc));
    return ScoreExplanation("AllQuery", 1.0F);
  }
};

// The next batch holding documents, or nothing at the end of the queue.
std::optional<AddBatch> next_batch(BatchReceiver& receiver) {
  for (;;) {
    auto batch = receiver.recv();
    if (!batch || !batch->empty()) return batch;
  }
}

// One worker's life: segment after segment until its queue ends.
EngineResult<void> index_documents(BatchReceiver& receiver, SegmentUpdater& updater, const Index& index,
                                   std::uint64_t budget, DeleteCursor& cursor) {
  for (;;) {
    std::optional<AddBatch> batch = next_batch(receiver);
    if (!batch) return {};
    // Deletions older than the first document cannot reach this segment.
    cursor.skip_to(batch->front().opstamp);
    const Segment segment = index.new_segment();
    auto writer = SegmentWriter::for_segment(budget, segment);
    if (!writer) return std::unexpected(writer.error());
    while (batch) {
      for (auto& operation : *batch) {
        if (auto r = writer->add_document(std::move(operation)); !r) return r;
      }
      if (writer->mem_usage() >= budget - kMemoryMargin) {
        orvel::base::log_info(kIndexWriterTarget, "Buffer limit reached, flushing segment with maxdoc=" +
                                                      std::to_string(writer->max_doc()) + ".");
        break;
      }
      batch = next_batch(receiver);
    }
    // The writer is going away: what it would write could never be
    // committed, so it is not written (its files go to garbage collection).
    if (!updater.is_alive()) continue;
    const std::uint32_t max_doc = writer->max_doc();
    auto doc_opstamps = std::move(*writer).finalize();
    if (!doc_opstamps) return std::unexpected(doc_opstamps.error());
    const Segment written = segment.with_max_doc(max_doc);
    auto alive = apply_deletes_to_new_segment(written, cursor, *doc_opstamps);
    if (!alive) return std::unexpected(alive.error());
    SegmentEntry entry{written.meta(), std::move(*alive), cursor};
    if (auto r = updater.schedule_add_segment(std::move(entry)).wait(); !r) return r;
  }
}

struct Worker {
  std::thread thread;
  std::shared_ptr<EngineResult<void>> result;  // written by the thread before it ends
};

}  // namespace

IndexWriterOptions options_for_budget(std::uint64_t budget, std::uint64_t processors) {
  std::uint64_t workers = std::min(processors, kMaxWorkers);
  if (workers == 0) workers = 1;
  std::uint64_t share = budget / workers;
  if (share < kMinMemoryPerThread) {
    workers = std::max<std::uint64_t>(1, budget / kMinMemoryPerThread);
    share = budget / workers;
  }
  return IndexWriterOptions{share, workers, 4};
}

struct IndexWriter::State {
  State(Index idx, IndexWriterOptions opts, LockFileGuard guard, Opstamp committed)
      : lock(std::move(guard)), options(opts), index(std::move(idx)), committed_opstamp(committed),
        stamper(committed) {}

  LockFileGuard lock;  // released last
  IndexWriterOptions options;
  Index index;
  std::shared_ptr<IndexWriterStatus> status;
  std::optional<BatchSender> sender;
  std::unique_ptr<SegmentUpdater> updater;
  std::vector<Worker> workers;
  DeleteQueue delete_queue;
  Opstamp committed_opstamp;
  Stamper stamper;
  std::uint64_t next_worker_number = 0;
  MergeObserver merge_observer;

  // A fresh queue and its status; the old queue ends for its workers once
  // they have taken what it holds.
  void replace_queue() {
    auto [tx, rx] = orvel::base::bounded_channel<AddBatch>(kDocumentQueueCapacity);
    sender = std::move(tx);
    status = std::make_shared<IndexWriterStatus>(std::move(rx));
  }

  ~State() {
    if (updater) updater->kill();
    // Ends the queue: the workers index what it still holds, find the
    // updater killed, drop their segments and stop.
    sender.reset();
    for (auto& worker : workers) {
      if (worker.thread.joinable()) worker.thread.join();
    }
    // Running merges finish (and drop their output) before the lock goes.
    updater.reset();
  }
};

IndexWriter::IndexWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
IndexWriter::IndexWriter(IndexWriter&&) noexcept = default;
IndexWriter& IndexWriter::operator=(IndexWriter&&) noexcept = default;
IndexWriter::~IndexWriter() = default;

EngineResult<IndexWriter> IndexWriter::create(Index index, IndexWriterOptions options, LockFileGuard lock) {
  if (options.memory_budget_per_thread < kMinMemoryPerThread) {
    return std::unexpected(
        EngineError::invalid_argument("The memory arena in bytes per thread needs to be at least 15000000."));
  }
  if (options.memory_budget_per_thread >= kMaxMemoryPerThread) {
    return std::unexpected(
        EngineError::invalid_argument("The memory arena in bytes per thread cannot exceed 4293967295"));
  }
  if (options.num_worker_threads == 0) {
    return std::unexpected(EngineError::invalid_argument("At least one worker thread is required, got 0"));
  }
  auto meta = index.load_metas();
  if (!meta) return std::unexpected(meta.error());
  auto state = std::make_unique<State>(std::move(index), options, std::move(lock), meta->opstamp);
  state->replace_queue();
  auto updater = SegmentUpdater::create(state->index, state->stamper, state->delete_queue.new_cursor(),
                                        options.num_merge_threads);
  if (!updater) return std::unexpected(updater.error());
  state->updater = std::move(*updater);
  IndexWriter writer(std::move(state));
  for (std::uint64_t i = 0; i < options.num_worker_threads; ++i) {
    if (auto r = writer.add_indexing_worker(); !r) return std::unexpected(r.error());
  }
  return writer;
}

EngineResult<void> IndexWriter::add_indexing_worker() {
  State& s = *state_;
  std::optional<BatchReceiver> receiver = s.status->receiver_copy();
  if (!receiver) return std::unexpected(EngineError::error_in_thread(std::string(kWriterKilledOnStart)));
  auto result = std::make_shared<EngineResult<void>>();
  const std::string name = "thrd-sorvik-index" + std::to_string(s.next_worker_number);
  try {
    std::thread thread = orvel::base::start_thread(
        name, [receiver = std::move(*receiver), status = s.status, updater = s.updater.get(), index = s.index,
               budget = s.options.memory_budget_per_thread, cursor = s.delete_queue.new_cursor(),
               result]() mutable {
          EngineResult<void> r = index_documents(receiver, *updater, index, budget, cursor);
          // A failed worker kills its queue: additions fail from now on
          // instead of waiting on a queue that fewer and fewer workers read.
          if (!r) status->kill();
          *result = std::move(r);
        });
    s.workers.push_back(Worker{std::move(thread), std::move(result)});
  } catch (const std::system_error& e) {
    s.status->kill();
    return std::unexpected(EngineError(IoError::from_errno(e.code().value())));
  }
  ++s.next_worker_number;
  return {};
}

EngineResult<Opstamp> IndexWriter::add_document(DefaultDocument document) {
  State& s = *state_;
  // Refused here, on the caller's thread: in a worker the refusal would
  // end the worker and drop the documents its segment holds.
  if (auto r = check_document(s.index.schema(), document); !r) return std::unexpected(std::move(r.error()));
  const Opstamp opstamp = s.stamper.stamp();
  if (s.status->is_alive()) {
    AddBatch batch;
    batch.push_back(AddOperation{opstamp, std::move(document)});
    if (s.sender->send(std::move(batch))) return opstamp;
  }
  return std::unexpected(EngineError::error_in_thread(std::string(kWriterKilledOnAdd)));
}

EngineResult<Opstamp> IndexWriter::delete_term(const Term& term) {
  State& s = *state_;
  auto weight = TermQuery(term, RecordOption::Basic).weight(ScoringMode::disabled(s.index.schema()));
  if (!weight) {
    // The opstamp is used up all the same, as by an addition that fails;
    // the caller learns that nothing will be deleted.
    s.stamper.stamp();
    return std::unexpected(weight.error());
  }
  return delete_by_weight(std::shared_ptr<const Weight>(std::move(*weight)));
}

Opstamp IndexWriter::delete_by_weight(std::shared_ptr<const Weight> weight) {
  State& s = *state_;
  const Opstamp opstamp = s.stamper.stamp();
  s.delete_queue.push(DeleteOperation{opstamp, std::move(weight)});
  return opstamp;
}

Opstamp IndexWriter::delete_all_documents() { return delete_by_weight(std::make_shared<AllDocumentsWeight>()); }

EngineResult<Opstamp> IndexWriter::commit() {
  State& s = *state_;
  orvel::base::log_info(kIndexWriterTarget, "Preparing commit");
  s.replace_queue();
  std::vector<Worker> old_workers = std::move(s.workers);
  s.workers.clear();
  // Every old worker is joined, so that each has handed over its last
  // segment, and the full set is started again on the new queue whatever
  // failed: a failure must not cost the writer a worker.
  std::optional<EngineError> failure;
  for (auto& worker : old_workers) {
    worker.thread.join();
    if (!*worker.result && !failure) failure = worker.result->error();
  }
  while (s.workers.size() < s.options.num_worker_threads) {
    if (auto r = add_indexing_worker(); !r) {
      if (!failure) failure = r.error();
      break;
    }
  }
  if (failure) return std::unexpected(std::move(*failure));

  const Opstamp opstamp = s.stamper.stamp();
  orvel::base::log_info(kIndexWriterTarget, "Prepared commit " + std::to_string(opstamp));
  orvel::base::log_info("sorvik::indexer::prepared_commit", "committing " + std::to_string(opstamp));
  return s.updater->schedule_commit(opstamp, std::nullopt).wait();
}

EngineResult<void> IndexWriter::rollback() {
  State& s = *state_;
  orvel::base::log_info(kIndexWriterTarget, "Rolling back to the last commit");
  // The new state is built first, without the lock: it only reads
  // meta.json and starts idle threads, so a failure leaves this writer
  // untouched.
  auto fresh = create(s.index, s.options, LockFileGuard(nullptr));
  if (!fresh) return std::unexpected(fresh.error());
  fresh->set_merge_observer(s.merge_observer);
  LockFileGuard lock = std::move(s.lock);
  // The old state goes first: its updater is killed (it writes no
  // meta.json any more), its workers drop what they hold and are joined.
  state_.reset();
  state_ = std::move(fresh->state_);
  state_->lock = std::move(lock);
  return {};
}

const Index& IndexWriter::index() const { return state_->index; }
Opstamp IndexWriter::committed_opstamp() const { return state_->committed_opstamp; }
SegmentUpdater& IndexWriter::segment_updater() { return *state_->updater; }
void IndexWriter::set_merge_observer(MergeObserver observer) {
  state_->merge_observer = observer;
  state_->updater->set_merge_observer(std::move(observer));
}
void IndexWriter::wait_merging_threads() { state_->updater->wait_merging_threads(); }

EngineResult<IndexWriter> Index::writer_with_budget(std::uint64_t budget) const {
  const IndexWriterOptions options = options_for_budget(budget, orvel::base::available_processors());
  auto lock = directory().take_lock(index_writer_lock());
  if (!lock) return std::unexpected(EngineError::lock_failure(lock.error(), std::string(kWriterLockBusy)));
  return IndexWriter::create(*this, options, std::move(*lock));
}

}  // namespace sorvik
