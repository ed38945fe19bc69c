#include "search/src/reader/index_reader.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/slot.h"
#include "base/thread.h"

namespace sorvik {

namespace {

constexpr std::string_view kLogTarget = "sorvik::reader";

// The warmers of one reader, run over each new searcher.
class WarmingState {
 public:
  WarmingState(std::size_t num_threads, std::vector<std::weak_ptr<Warmer>> warmers)
      : num_threads_(num_threads), warmers_(std::move(warmers)) {}

  EngineResult<void> warm_new_searcher(const Searcher& searcher) {
    std::vector<std::shared_ptr<Warmer>> live;
    {
      std::lock_guard lock(mu_);
      std::erase_if(warmers_, [](const std::weak_ptr<Warmer>& w) { return w.expired(); });
      for (const auto& weak : warmers_) {
        if (auto warmer = weak.lock()) live.push_back(std::move(warmer));
      }
    }
    if (live.empty()) return {};
    const std::size_t threads = std::min(num_threads_, live.size());
    if (threads <= 1) {
      for (const auto& warmer : live) {
        if (auto r = warmer->warm(searcher); !r) return r;
      }
      return {};
    }
    return warm_on_pool(searcher, live, threads);
  }

 private:
  // A pool of its own for this one reload, released when warming ends.
  static EngineResult<void> warm_on_pool(const Searcher& searcher, const std::vector<std::shared_ptr<Warmer>>& live,
                                         std::size_t threads) {
    std::mutex error_mu;
    std::optional<EngineError> first_error;
    std::vector<std::thread> pool;
    std::optional<EngineError> spawn_error;
    for (std::size_t t = 0; t < threads; ++t) {
      try {
        pool.push_back(orvel::base::start_thread("sorvik-warm-" + std::to_string(t), [&, t] {
          for (std::size_t i = t; i < live.size(); i += threads) {
            auto r = live[i]->warm(searcher);
            if (!r) {
              std::lock_guard lock(error_mu);
              if (!first_error) first_error = r.error();
            }
          }
        }));
      } catch (const std::system_error& e) {
        spawn_error = EngineError::system_error(IoError::from_errno(e.code().value()).display());
        break;
      }
    }
    for (auto& thread : pool) thread.join();
    if (spawn_error) return std::unexpected(*spawn_error);
    if (first_error) return std::unexpected(*first_error);
    return {};
  }

  std::mutex mu_;
  std::size_t num_threads_;
  std::vector<std::weak_ptr<Warmer>> warmers_;
};

}  // namespace

struct IndexReader::State {
  State(Index index, std::size_t cache_num_blocks, std::size_t num_warming_threads,
        std::vector<std::weak_ptr<Warmer>> warmers)
      : index(std::move(index)), cache_num_blocks(cache_num_blocks), warming(num_warming_threads, std::move(warmers)) {}

  // A new searcher over the last commit, and the rank of its read of
  // meta.json among this reader's reads.
  struct Built {
    std::shared_ptr<const Searcher> searcher;
    std::uint64_t meta_read;
  };

  EngineResult<Built> build_searcher() {
    std::vector<SegmentReader> readers;
    std::uint64_t meta_read = 0;
    {
      // Garbage collection takes the same lock: no segment file can vanish
      // between reading meta.json and opening what it lists. It also orders
      // the reads, and meta.json only ever moves forward, so a later read
      // never sees an older commit.
      auto lock = index.directory().take_lock(meta_lock());
      if (!lock) return std::unexpected(EngineError::lock_failure(lock.error()));
      meta_read = meta_reads.fetch_add(1) + 1;
      auto segments = index.searchable_segments();
      if (!segments) return std::unexpected(segments.error());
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
    if (auto warmed = warming.warm_new_searcher(*shared); !warmed) return std::unexpected(warmed.error());
    return Built{std::move(shared), meta_read};
  }

  // Makes the searcher current unless one built from a later read of
  // meta.json already is.
  void publish(Built built) {
    std::lock_guard lock(publish_mu);
    if (built.meta_read <= published_meta_read) return;
    published_meta_read = built.meta_read;
    slot.store(std::move(built.searcher));
  }

  EngineResult<void> reload() {
    auto built = build_searcher();
    if (!built) return std::unexpected(built.error());
    publish(std::move(*built));
    return {};
  }

  void reload_on_commit() {
    if (auto r = reload(); !r) {
      orvel::base::log_error(kLogTarget,
                             "Error while loading searcher after commit was detected. " + r.error().debug());
    }
  }

  const Index index;
  const std::size_t cache_num_blocks;
  orvel::base::Slot<Searcher> slot;
  std::mutex publish_mu;
  std::uint64_t published_meta_read = 0;  // guarded by publish_mu
  std::atomic<std::uint64_t> meta_reads{0};
  std::atomic<std::uint64_t> generation_counter{0};
  SearcherGenerationInventory generations;
  WarmingState warming;
};

EngineResult<IndexReader> IndexReaderBuilder::build() const {
  auto state = std::make_shared<IndexReader::State>(index, doc_store_cache_num_blocks, num_warming_threads, warmers);
  auto first = state->build_searcher();
  if (!first) return std::unexpected(first.error());
  state->publish(std::move(*first));
  WatchRegistration registration;
  if (reload_policy == ReloadPolicy::OnCommit) {
    auto watched = index.directory().watch([state] { state->reload_on_commit(); });
    if (!watched) return std::unexpected(watched.error());
    registration = std::move(*watched);
  }
  return IndexReader(std::move(state), std::move(registration));
}

std::shared_ptr<const Searcher> IndexReader::searcher() const { return state_->slot.load(); }

EngineResult<void> IndexReader::reload() const { return state_->reload(); }

IndexReaderBuilder Index::reader_builder() const { return IndexReaderBuilder(*this); }

EngineResult<IndexReader> Index::reader() const { return reader_builder().build(); }

}  // namespace sorvik
