#include "search/src/reader/index_reader.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <set>
#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/slot.h"
#include "base/thread.h"
#include "search/src/index/executor.h"

namespace sorvik {

// What stands between the watcher's callback thread and a reader being
// dropped. The callback enters before it touches the reader's state and
// leaves after; closing waits for the one inside, and nobody enters after.
class ReloadGate {
 public:
  bool enter() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++inside_;
    running_here = this;
    return true;
  }
  void leave() {
    std::lock_guard lock(mu_);
    --inside_;
    running_here = nullptr;
    changed_.notify_all();
  }
  // Called from inside a reload (a warmer that drops the reader), it waits
  // for the others only.
  void close() {
    const std::size_t own = running_here == this ? 1 : 0;
    std::unique_lock lock(mu_);
    closed_ = true;
    changed_.notify_all();  // a reload pausing between tries of the meta lock gives up
    changed_.wait(lock, [&] { return inside_ <= own; });
  }
  // Pauses a reload inside the gate; whether the gate closed meanwhile.
  bool closes_within(std::chrono::milliseconds pause) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, pause, [&] { return closed_; });
  }

  // The gate whose reload runs on this thread, if any. Warmers on a pool
  // run under the reloading thread's gate.
  static const ReloadGate* current() { return running_here; }
  class Serving {
   public:
    explicit Serving(const ReloadGate* gate) : saved_(running_here) { running_here = gate; }
    ~Serving() { running_here = saved_; }
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;

   private:
    const ReloadGate* saved_;
  };

 private:
  static thread_local const ReloadGate* running_here;
  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t inside_ = 0;
  bool closed_ = false;
};

thread_local const ReloadGate* ReloadGate::running_here = nullptr;

namespace {

constexpr std::string_view kLogTarget = "sorvik::reader";
// How long a reload of the watcher's waits before it tries a busy meta lock
// again; a drop of the reader ends the wait at once.
constexpr auto kMetaLockPause = std::chrono::milliseconds(20);

// Wakes the garbage collection thread early when its state goes.
struct GcSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
};

// The warmers of one reader, run over each new searcher, and once a warmer
// exists, a thread ("sorvik-warm-gc") that every second lets the warmers
// forget the searcher generations that are no longer held anywhere.
//
// The thread holds the state weakly and ends with it (the state's end wakes
// it), so a dropped reader leaves no thread behind.
class WarmingState {
 public:
  WarmingState(std::size_t num_threads, std::vector<std::weak_ptr<Warmer>> warmers,
               SearcherGenerationInventory generations)
      : num_threads_(num_threads), warmers_(std::move(warmers)), generations_(std::move(generations)) {}

  ~WarmingState() {
    {
      std::lock_guard lock(signal_->mu);
      signal_->stop = true;
    }
    signal_->cv.notify_all();
    if (!gc_thread_.joinable()) return;
    // The thread itself may drop the last handle at the end of a tick.
    if (gc_thread_.get_id() == std::this_thread::get_id()) {
      gc_thread_.detach();
    } else {
      gc_thread_.join();
    }
  }

  static EngineResult<void> warm_new_searcher(const std::shared_ptr<WarmingState>& self, const Searcher& searcher) {
    std::vector<std::shared_ptr<Warmer>> live;
    {
      // The lock covers the bookkeeping only: warmers run outside it, so a
      // reload of a newer commit never waits behind a slow warming of an
      // older one. A warmer may thus be warming one searcher while it
      // collects the generations of others.
      std::lock_guard lock(self->mu_);
      live = self->prune_warmers();
      if (live.empty()) return {};
      if (!self->gc_thread_.joinable()) {
        try {
          self->gc_thread_ = orvel::base::start_thread(
              "sorvik-warm-gc",
              [weak = std::weak_ptr<WarmingState>(self), signal = self->signal_] { gc_loop(weak, signal); });
        } catch (const std::system_error&) {
          return std::unexpected(EngineError::system_error("Failed to spawn warmer GC thread"));
        }
      }
      self->warmed_.insert(searcher.generation()->generation_id);
    }
    const std::size_t threads = std::min(self->num_threads_, live.size());
    // A warmer on a pool thread that drops its reader is inside the reload
    // as much as one on the reloading thread.
    auto warm = [&searcher, gate = ReloadGate::current()](const std::shared_ptr<Warmer>& warmer) -> EngineResult<bool> {
      const ReloadGate::Serving serving(gate);
      if (auto r = warmer->warm(searcher); !r) return std::unexpected(r.error());
      return true;
    };
    if (threads <= 1) {
      auto done = Executor::single_thread()->map(warm, live);
      if (!done) return std::unexpected(done.error());
      return {};
    }
    // A pool of its own for this one warming, released when it ends.
    auto pool = Executor::multi_thread(threads, "sorvik-warm-");
    if (!pool) return std::unexpected(pool.error());
    auto done = (*pool)->map(warm, live);
    if (!done) return std::unexpected(done.error());
    return {};
  }

 private:
  static void gc_loop(const std::weak_ptr<WarmingState>& weak, const std::shared_ptr<GcSignal>& signal) {
    while (true) {
      {
        std::unique_lock lock(signal->mu);
        if (signal->cv.wait_for(lock, std::chrono::seconds(1), [&] { return signal->stop; })) return;
      }
      auto state = weak.lock();
      if (!state) return;
      state->collect_garbage();
    }
  }

  void collect_garbage() {
    std::lock_guard lock(mu_);
    const std::vector<TrackedSearcherGeneration> live = generations_.list();
    std::set<std::uint64_t> live_ids;
    for (const auto& generation : live) live_ids.insert(generation->generation_id);
    if (std::includes(live_ids.begin(), live_ids.end(), warmed_.begin(), warmed_.end())) return;
    for (const auto& warmer : prune_warmers()) warmer->garbage_collect(live);
    warmed_ = std::move(live_ids);
  }

  // requires: mu_ held. The live warmers, in order; the dead ones leave.
  std::vector<std::shared_ptr<Warmer>> prune_warmers() {
    std::vector<std::shared_ptr<Warmer>> live;
    std::erase_if(warmers_, [&](const std::weak_ptr<Warmer>& weak) {
      auto warmer = weak.lock();
      if (!warmer) return true;
      live.push_back(std::move(warmer));
      return false;
    });
    return live;
  }

  std::mutex mu_;
  std::size_t num_threads_;
  std::vector<std::weak_ptr<Warmer>> warmers_;
  SearcherGenerationInventory generations_;
  std::set<std::uint64_t> warmed_;  // generations warmed and not yet collected
  std::shared_ptr<GcSignal> signal_ = std::make_shared<GcSignal>();
  std::thread gc_thread_;
};

}  // namespace

namespace {

// Whether the searcher reads exactly these segments, in this order, with
// the same deletions: a searcher built from them would answer the same.
bool shows_segments(const Searcher& searcher, const std::vector<Segment>& segments) {
  const auto& readers = searcher.segment_readers();
  if (readers.size() != segments.size()) return false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (readers[i].segment_id() != segments[i].id()) return false;
    const auto& deletes = segments[i].meta()->deletes;
    const auto read = readers[i].delete_opstamp();
    if (read.has_value() != deletes.has_value()) return false;
    if (deletes && *read != deletes->opstamp) return false;
  }
  return true;
}

}  // namespace

struct IndexReader::State {
  State(Index index, std::size_t cache_num_blocks, std::size_t num_warming_threads,
        std::vector<std::weak_ptr<Warmer>> warmers)
      : index(std::move(index)),
        cache_num_blocks(cache_num_blocks),
        warming(std::make_shared<WarmingState>(num_warming_threads, std::move(warmers), generations)) {}

  // The current searcher and the bytes of meta.json it shows.
  struct Current {
    std::shared_ptr<const Searcher> searcher;
    std::vector<std::uint8_t> meta;
  };

  // A new searcher over the last commit, the meta.json it was built from,
  // and the rank of that read of meta.json among this reader's reads.
  struct Built {
    std::shared_ptr<const Searcher> searcher;
    std::vector<std::uint8_t> meta;
    std::uint64_t meta_read;
  };

  // The meta lock, for a reload of the watcher's: while another process
  // holds it, the lock is tried again after a short pause for as long as
  // the reader lives; nullopt once the reader is dropped, whose drop then
  // waits for nobody's lock. A caller's reload (`gate` null) waits for it.
  std::expected<std::optional<LockFileGuard>, LockError> take_meta_lock(ReloadGate* gate) const {
    if (!gate) return index.directory().take_lock(meta_lock());
    LockFileSpec without_waiting = meta_lock();
    without_waiting.is_blocking = false;
    while (true) {
      auto lock = index.directory().take_lock(without_waiting);
      if (lock) return std::move(*lock);
      if (lock.error().kind != LockError::Kind::LockBusy) return std::unexpected(lock.error());
      if (gate->closes_within(kMetaLockPause)) return std::nullopt;
    }
  }

  // nullopt: a read of meta.json that began after `arrival` (the count of
  // reads when the caller's reload began) is already current, so everything
  // committed before the reload began is visible and there is nothing to do;
  // or the reader was dropped while its watcher's reload waited for the
  // meta lock.
  EngineResult<std::optional<Built>> build_searcher(std::uint64_t arrival, ReloadGate* gate = nullptr) {
    std::vector<SegmentReader> readers;
    std::vector<std::uint8_t> meta;
    std::uint64_t meta_read = 0;
    {
      // One read of meta.json at a time in this process: reloads that queue
      // behind one (every search reloads first) mostly find it has already
      // served them, and skip the lock file and the read.
      std::lock_guard reading(read_mu);
      if (current_meta_read.load() > arrival) return std::nullopt;
      // Garbage collection takes the same lock: no segment file can vanish
      // between reading meta.json and opening what it lists. It also orders
      // the reads, and meta.json only ever moves forward, so a later read
      // never sees an older commit.
      auto lock = take_meta_lock(gate);
      if (!lock) return std::unexpected(EngineError::lock_failure(lock.error()));
      if (!*lock) return std::nullopt;
      meta_read = meta_reads.fetch_add(1) + 1;
      auto bytes = read_index_meta_bytes(index.directory());
      if (!bytes) return std::unexpected(bytes.error());
      meta = std::move(*bytes);
      auto segments = index.searchable_segments_of(meta);
      if (!segments) return std::unexpected(segments.error());
      // A commit that changed nothing a search sees (the opstamp, the
      // payload): reopening every segment for it would cost more than a
      // search.
      if (auto current = slot.load(); current && shows_segments(*current->searcher, *segments)) {
        return Built{current->searcher, std::move(meta), meta_read};
      }
      readers.reserve(segments->size());
      for (const auto& segment : *segments) {
        auto reader = SegmentReader::open(segment);
        if (!reader) return std::unexpected(reader.error());
        readers.push_back(std::move(*reader));
      }
    }
    const std::uint64_t generation_id = generation_counter.fetch_add(1);
    auto generation = generations.track(SearcherGeneration::from_segment_readers(readers, generation_id));
    auto searcher = Searcher::create(index, std::move(readers), std::move(generation), cache_num_blocks);
    if (!searcher) return std::unexpected(searcher.error());
    auto shared = std::make_shared<const Searcher>(std::move(*searcher));
    if (auto warmed = WarmingState::warm_new_searcher(warming, *shared); !warmed) return std::unexpected(warmed.error());
    return Built{std::move(shared), std::move(meta), meta_read};
  }

  // Makes the searcher current unless one built from a later read of
  // meta.json already is.
  void publish(Built built) {
    std::lock_guard lock(publish_mu);
    if (built.meta_read <= published_meta_read) return;
    published_meta_read = built.meta_read;
    slot.store(std::make_shared<const Current>(Current{std::move(built.searcher), std::move(built.meta)}));
    current_meta_read.store(built.meta_read);
  }

  // Whether meta.json, read now, holds the bytes the current searcher was
  // built from: then it shows every commit made so far, by this process or
  // any other. The file is only ever replaced whole, so the read needs no
  // lock, and a search that finds nothing changed (the usual case) neither
  // waits for the meta lock nor parses anything.
  bool current_is_latest() const {
    auto bytes = read_index_meta_bytes(index.directory());
    if (!bytes) return false;  // the full reload reports the failure
    auto current = slot.load();
    return current && current->meta == *bytes;
  }

  EngineResult<void> reload(ReloadGate* gate = nullptr) {
    const std::uint64_t arrival = meta_reads.load();
    if (current_is_latest()) return {};
    auto built = build_searcher(arrival, gate);
    if (!built) return std::unexpected(built.error());
    if (*built) publish(std::move(**built));
    return {};
  }

  // The watcher's reload, inside `gate`.
  void reload_on_commit(ReloadGate& gate) {
    if (auto r = reload(&gate); !r) {
      orvel::base::log_error(kLogTarget,
                             "Error while loading searcher after commit was detected. " + r.error().debug());
    }
  }

  const Index index;
  const std::size_t cache_num_blocks;
  orvel::base::Slot<Current> slot;
  std::mutex publish_mu;
  std::uint64_t published_meta_read = 0;  // guarded by publish_mu
  // published_meta_read, for reloads to read without publish_mu.
  std::atomic<std::uint64_t> current_meta_read{0};
  std::mutex read_mu;  // held while meta.json is read and its segments opened
  std::atomic<std::uint64_t> meta_reads{0};
  std::atomic<std::uint64_t> generation_counter{0};
  SearcherGenerationInventory generations;
  std::shared_ptr<WarmingState> warming;
};

// The watch callback holds the state only weakly and only inside the gate,
// so the handle's own reference is always the last: the state never ends on
// the callback thread (its end may end the directory, whose watcher waits
// for that very thread).
struct IndexReader::Handle {
  Handle(std::shared_ptr<State> state, std::shared_ptr<ReloadGate> gate)
      : state(std::move(state)), gate(std::move(gate)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    registration.reset();  // later broadcasts find no callback
    if (gate) gate->close();
  }

  std::shared_ptr<State> state;
  std::shared_ptr<ReloadGate> gate;  // OnCommit only
  WatchRegistration registration;    // OnCommit only
};

EngineResult<IndexReader> IndexReaderBuilder::build() const {
  auto state = std::make_shared<IndexReader::State>(index, doc_store_cache_num_blocks, num_warming_threads, warmers);
  auto first = state->build_searcher(0);
  if (!first) return std::unexpected(first.error());
  state->publish(std::move(**first));
  if (reload_policy != ReloadPolicy::OnCommit) {
    return IndexReader(std::make_shared<const IndexReader::Handle>(std::move(state), nullptr));
  }
  auto gate = std::make_shared<ReloadGate>();
  auto handle = std::make_shared<IndexReader::Handle>(state, gate);
  auto watched = index.directory().watch([gate, weak = std::weak_ptr<IndexReader::State>(state)] {
    if (!gate->enter()) return;
    if (auto held = weak.lock()) held->reload_on_commit(*gate);
    gate->leave();
  });
  if (!watched) return std::unexpected(watched.error());
  handle->registration = std::move(*watched);
  return IndexReader(std::move(handle));
}

std::shared_ptr<const Searcher> IndexReader::searcher() const { return handle_->state->slot.load()->searcher; }

EngineResult<void> IndexReader::reload() const { return handle_->state->reload(); }

IndexReaderBuilder Index::reader_builder() const { return IndexReaderBuilder(*this); }

EngineResult<IndexReader> Index::reader() const { return reader_builder().build(); }

}  // namespace sorvik
