#include "search/src/reader/index_reader.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <mutex>
#include <thread>

#include "base/panic.h"
#include "base/testing/log_capture.h"
#include "search/tests/segment_fixture.h"

namespace sorvik {
namespace {

using orvel::base::testing::CapturedLog;
using testing::commit;
using testing::TempDir;
using testing::write_segment;

// The watcher polls twice a second; this bound only keeps a broken build
// from hanging, it measures nothing.
constexpr auto kPatience = std::chrono::seconds(30);

template <typename Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

struct Fixture {
  TempDir tmp;
  Index index = testing::create_body_and_count_index(tmp);

  SegmentMeta segment(const std::vector<std::string>& docs) {
    auto written = write_segment(index, docs);
    EXPECT_TRUE(written) << written.error();
    return written->meta();
  }
  IndexReader reader(ReloadPolicy policy, std::vector<std::weak_ptr<Warmer>> warmers = {}, std::size_t threads = 1) {
    auto builder = index.reader_builder();
    builder.reload_policy = policy;
    builder.warmers = std::move(warmers);
    builder.num_warming_threads = threads;
    auto built = builder.build();
    EXPECT_TRUE(built) << built.error().display();
    return std::move(*built);
  }
};

TEST(IndexReader, a_fresh_index_serves_an_empty_searcher_of_generation_0) {
  Fixture f;
  auto reader = f.index.reader();
  ASSERT_TRUE(reader);
  auto searcher = reader->searcher();
  EXPECT_TRUE(searcher->segment_readers().empty());
  EXPECT_EQ(searcher->num_docs(), 0u);
  EXPECT_EQ(searcher->generation()->generation_id, 0u);
}

TEST(IndexReader, manual_policy_changes_the_searcher_only_on_reload) {
  Fixture f;
  IndexReader reader = f.reader(ReloadPolicy::Manual);
  auto first = reader.searcher();
  const SegmentMeta one = f.segment({"a", "b"});
  ASSERT_TRUE(commit(f.index, {one}));
  EXPECT_EQ(reader.searcher(), first);
  ASSERT_TRUE(reader.reload());
  auto second = reader.searcher();
  EXPECT_EQ(second->num_docs(), 2u);
  ASSERT_TRUE(commit(f.index, {one, f.segment({"c"})}));
  ASSERT_TRUE(reader.reload());
  auto third = reader.searcher();
  EXPECT_EQ(third->num_docs(), 3u);
  EXPECT_EQ(first->generation()->generation_id, 0u);
  EXPECT_EQ(second->generation()->generation_id, 1u);
  EXPECT_EQ(third->generation()->generation_id, 2u);
  // A searcher taken before a reload keeps working.
  auto stored = second->store_reader(0).get_document_bytes(1);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->as_string_view(), "b");
  EXPECT_EQ(second->generation()->segments.size(), 1u);
}

TEST(IndexReader, a_reload_keeps_the_searcher_while_segments_and_deletions_stay_the_same) {
  testing::SegmentsFixture f;
  const SegmentMeta one = f.segment({"a", "b"});
  const SegmentMeta two = f.segment({"c"});
  ASSERT_TRUE(commit(f.index, {one, two}));
  auto builder = f.index.reader_builder();
  builder.reload_policy = ReloadPolicy::Manual;
  auto reader = builder.build();
  ASSERT_TRUE(reader);
  auto first = reader->searcher();
  // Nothing committed, then a commit that lists the same segments.
  ASSERT_TRUE(reader->reload());
  EXPECT_EQ(reader->searcher(), first);
  ASSERT_TRUE(commit(f.index, {one, two}));
  ASSERT_TRUE(reader->reload());
  EXPECT_EQ(reader->searcher(), first);
  // Each of these changes what a search sees.
  const SegmentMeta one_deleted = f.with_deletes(one, {true, false}, 5);
  const SegmentMeta one_deleted_more = f.with_deletes(one, {false, false}, 6);
  const struct {
    const char* name;
    std::vector<SegmentMeta> segments;
    std::uint64_t num_docs;
  } cases[] = {
      {"another order", {two, one}, 3},
      {"a segment fewer", {one}, 2},
      {"a deletion", {one_deleted, two}, 2},
      {"a later deletion", {one_deleted_more, two}, 1},
  };
  for (const auto& c : cases) {
    auto before = reader->searcher();
    ASSERT_TRUE(commit(f.index, c.segments)) << c.name;
    ASSERT_TRUE(reader->reload()) << c.name;
    EXPECT_NE(reader->searcher(), before) << c.name;
    EXPECT_EQ(reader->searcher()->num_docs(), c.num_docs) << c.name;
  }
}

TEST(IndexReader, on_commit_policy_sees_a_commit_without_being_asked) {
  Fixture f;
  IndexReader watching = f.reader(ReloadPolicy::OnCommit);
  IndexReader manual = f.reader(ReloadPolicy::Manual);
  ASSERT_TRUE(commit(f.index, {f.segment({"a", "b", "c"})}));
  EXPECT_TRUE(eventually([&] { return watching.searcher()->num_docs() == 3; }));
  // The watcher has run for this folder; the manual reader ignored it.
  EXPECT_EQ(manual.searcher()->num_docs(), 0u);
  ASSERT_TRUE(manual.reload());
  EXPECT_EQ(manual.searcher()->num_docs(), 3u);
}

TEST(IndexReader, a_failed_reload_after_a_commit_keeps_the_searcher_and_the_watch) {
  Fixture f;
  IndexReader reader = f.reader(ReloadPolicy::OnCommit);
  ASSERT_TRUE(commit(f.index, {f.segment({"a"})}));
  ASSERT_TRUE(eventually([&] { return reader.searcher()->num_docs() == 1; }));
  auto before = reader.searcher();

  CapturedLog log("error");
  SegmentMeta broken = f.segment({"x", "y"});
  std::filesystem::remove(f.tmp.path() / relative_path(*broken, SegmentComponent::Store));
  ASSERT_TRUE(commit(f.index, {broken}));
  ASSERT_TRUE(eventually([&] { return log.count("Error while loading searcher after commit was detected. ") > 0; }));
  EXPECT_EQ(reader.searcher(), before);
  EXPECT_FALSE(reader.reload());
  EXPECT_EQ(reader.searcher(), before);

  ASSERT_TRUE(commit(f.index, {f.segment({"p", "q", "r", "s"})}));
  EXPECT_TRUE(eventually([&] { return reader.searcher()->num_docs() == 4; }));
}

// Holds the reload of one commit inside warming until released.
class GateWarmer final : public Warmer {
 public:
  explicit GateWarmer(std::size_t gated_num_docs) : gated_(gated_num_docs) {}
  EngineResult<void> warm(const Searcher& searcher) override {
    if (searcher.num_docs() != gated_) return {};
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return {};
  }
  void wait_entered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::size_t gated_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

TEST(IndexReader, a_slow_reload_of_an_older_commit_never_replaces_a_newer_searcher) {
  Fixture f;
  auto gate = std::make_shared<GateWarmer>(1);
  IndexReader reader = f.reader(ReloadPolicy::Manual, {gate});
  const SegmentMeta one = f.segment({"a"});
  ASSERT_TRUE(commit(f.index, {one}));
  std::thread slow([&] { EXPECT_TRUE(reader.reload()); });  // reads the commit of one document
  gate->wait_entered();
  ASSERT_TRUE(commit(f.index, {one, f.segment({"b"})}));
  ASSERT_TRUE(reader.reload());
  EXPECT_EQ(reader.searcher()->num_docs(), 2u);
  gate->release();
  slow.join();
  EXPECT_EQ(reader.searcher()->num_docs(), 2u);
}

// Once the last copy of a watching reader is gone, nothing of it reads or
// locks files in the folder any more, which may then be emptied at once: a
// reload its watcher had started is waited for.
TEST(IndexReader, dropping_a_watching_reader_waits_for_the_reload_its_watcher_started) {
  Fixture f;
  auto gate = std::make_shared<GateWarmer>(1);
  std::optional<IndexReader> reader = f.reader(ReloadPolicy::OnCommit, {gate});
  std::optional<IndexReader> copy = reader;
  ASSERT_TRUE(commit(f.index, {f.segment({"a"})}));
  gate->wait_entered();  // the watcher's reload of that commit, held in warming
  copy.reset();          // another copy still holds the reader: nothing to wait for
  std::atomic<bool> released{false};
  auto dropped = std::async(std::launch::async, [&] {
    reader.reset();
    return released.load();
  });
  // A drop that waits cannot end before the release below; one that leaves
  // the reload running ends well within this.
  EXPECT_EQ(dropped.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  released = true;
  gate->release();
  EXPECT_TRUE(dropped.get()) << "the reader was dropped while its reload still ran";
}

TEST(IndexReader, concurrent_reloads_never_step_back_to_an_older_commit) {
  Fixture f;
  IndexReader reader = f.reader(ReloadPolicy::Manual);
  std::vector<SegmentMeta> segments;
  for (int i = 0; i < 6; ++i) segments.push_back(f.segment({"doc"}));
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (!done) EXPECT_TRUE(reader.reload());
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      // Commits only add segments: what one thread sees may only grow.
      std::uint64_t seen = 0;
      while (!done) {
        const std::uint64_t now = reader.searcher()->num_docs();
        EXPECT_GE(now, seen);
        seen = now;
      }
    });
  }
  for (std::size_t n = 1; n <= segments.size(); ++n) {
    ASSERT_TRUE(commit(f.index, std::vector<SegmentMeta>(segments.begin(), segments.begin() + n)));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  done = true;
  for (auto& t : threads) t.join();
  ASSERT_TRUE(reader.reload());
  EXPECT_EQ(reader.searcher()->num_docs(), segments.size());
}

TEST(IndexReader, a_reload_among_concurrent_ones_sees_every_commit_made_before_it_began) {
  Fixture f;
  IndexReader reader = f.reader(ReloadPolicy::Manual);
  std::vector<SegmentMeta> segments;
  for (int i = 0; i < 6; ++i) segments.push_back(f.segment({"doc"}));
  std::atomic<std::uint64_t> committed{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!done) {
        // Reloads that queue behind another may share its read of
        // meta.json only when that read began after they did.
        const std::uint64_t before = committed.load();
        EXPECT_TRUE(reader.reload());
        EXPECT_GE(reader.searcher()->num_docs(), before);
      }
    });
  }
  for (std::size_t n = 1; n <= segments.size(); ++n) {
    ASSERT_TRUE(commit(f.index, std::vector<SegmentMeta>(segments.begin(), segments.begin() + n)));
    committed = n;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  done = true;
  for (auto& t : threads) t.join();
}

class RecordingWarmer final : public Warmer {
 public:
  explicit RecordingWarmer(bool fail = false) : fail_(fail) {}
  EngineResult<void> warm(const Searcher&) override {
    std::lock_guard lock(mu);
    threads.push_back(orvel::base::current_thread_name());
    if (fail_) return std::unexpected(EngineError::internal_error("cold"));
    return {};
  }
  std::mutex mu;
  std::vector<std::string> threads;

 private:
  bool fail_;
};

TEST(IndexReader, warmers_run_on_a_pool_only_when_threads_and_warmers_both_exceed_one) {
  Fixture f;
  orvel::base::set_thread_name("test-main");
  auto a = std::make_shared<RecordingWarmer>();
  auto b = std::make_shared<RecordingWarmer>();
  IndexReader pooled = f.reader(ReloadPolicy::Manual, {a, b}, 4);
  ASSERT_EQ(a->threads.size(), 1u);
  EXPECT_EQ(a->threads[0].rfind("sorvik-warm-", 0), 0u) << a->threads[0];
  EXPECT_EQ(b->threads[0].rfind("sorvik-warm-", 0), 0u) << b->threads[0];

  auto alone = std::make_shared<RecordingWarmer>();
  IndexReader inline_reader = f.reader(ReloadPolicy::Manual, {alone}, 4);
  ASSERT_EQ(alone->threads.size(), 1u);
  EXPECT_EQ(alone->threads[0], "test-main");

  // A dropped warmer is no longer run; a failing one fails the reload.
  alone.reset();
  auto failing = std::make_shared<RecordingWarmer>(true);
  auto builder = f.index.reader_builder();
  builder.reload_policy = ReloadPolicy::Manual;
  builder.warmers = {failing};
  auto refused = builder.build();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::InternalError);
}

// Drops the last copy of the reader it warms for, from inside the reload
// of the commit of one document.
class DroppingWarmer final : public Warmer {
 public:
  explicit DroppingWarmer(std::optional<IndexReader>* reader) : reader_(reader) {}
  EngineResult<void> warm(const Searcher& searcher) override {
    if (searcher.num_docs() != 1 || done_.exchange(true)) return {};
    reader_->reset();
    dropped_.set_value();
    return {};
  }
  std::future<void> dropped() { return dropped_.get_future(); }

 private:
  std::optional<IndexReader>* reader_;
  std::atomic<bool> done_{false};
  std::promise<void> dropped_;
};

// Such a drop cannot wait for the reload it runs in: it waits for the
// others only, on the reloading thread and on a warming pool alike.
TEST(IndexReader, a_warmer_that_drops_its_reader_inside_the_reload_does_not_wait_for_itself) {
  for (const std::size_t threads : {std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE("warming threads: " + std::to_string(threads));
    auto f = std::make_unique<Fixture>();
    auto reader = std::make_unique<std::optional<IndexReader>>();
    auto dropping = std::make_shared<DroppingWarmer>(reader.get());
    auto other = std::make_shared<RecordingWarmer>();  // with a second thread, the two warm on a pool
    std::vector<std::weak_ptr<Warmer>> warmers{dropping};
    if (threads > 1) warmers.push_back(other);
    *reader = f->reader(ReloadPolicy::OnCommit, warmers, threads);
    auto dropped = dropping->dropped();
    ASSERT_TRUE(commit(f->index, {f->segment({"a"})}));
    if (dropped.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "the warmer's drop waits for the reload it runs in";
      // The stuck reload still uses them, and the index's end would wait
      // for it: left as they are, so that the test ends.
      (void)f.release();
      (void)reader.release();
      continue;
    }
    if (threads > 1) {
      std::lock_guard lock(other->mu);
      ASSERT_FALSE(other->threads.empty());
      EXPECT_EQ(other->threads.back().rfind("sorvik-warm-", 0), 0u) << other->threads.back();
    }
  }
}

// Counts its calls: the generations it warmed and, per garbage
// collection, the generations still alive.
class GenerationWarmer final : public Warmer {
 public:
  EngineResult<void> warm(const Searcher& searcher) override {
    std::lock_guard lock(mu);
    warmed.push_back(searcher.generation()->generation_id);
    return {};
  }
  void garbage_collect(std::span<const TrackedSearcherGeneration> live) override {
    std::lock_guard lock(mu);
    std::vector<std::uint64_t> ids;
    for (const auto& generation : live) ids.push_back(generation->generation_id);
    collections.push_back(std::move(ids));
  }
  std::mutex mu;
  std::vector<std::uint64_t> warmed;
  std::vector<std::vector<std::uint64_t>> collections;
};

std::size_t threads_named(const std::string& name) {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

TEST(IndexReader, warmers_see_each_generation_once_and_collect_the_ones_gone) {
  Fixture f;
  const std::size_t gc_threads_before = threads_named("sorvik-warm-gc");
  {
    // No warmer: no collection thread.
    IndexReader plain = f.reader(ReloadPolicy::Manual);
    EXPECT_EQ(threads_named("sorvik-warm-gc"), gc_threads_before);
  }
  auto warmer = std::make_shared<GenerationWarmer>();
  std::weak_ptr<GenerationWarmer> watch = warmer;
  {
    IndexReader reader = f.reader(ReloadPolicy::Manual, {warmer});
    EXPECT_TRUE(eventually([&] { return threads_named("sorvik-warm-gc") == gc_threads_before + 1; }));
    auto first = reader.searcher();
    ASSERT_TRUE(commit(f.index, {f.segment({"a"})}));
    ASSERT_TRUE(reader.reload());
    ASSERT_TRUE(commit(f.index, {f.segment({"b"})}));
    ASSERT_TRUE(reader.reload());
    const std::uint64_t current = reader.searcher()->generation()->generation_id;
    {
      std::lock_guard lock(warmer->mu);
      ASSERT_EQ(warmer->warmed.size(), 3u);
      EXPECT_EQ(std::set<std::uint64_t>(warmer->warmed.begin(), warmer->warmed.end()).size(), 3u);
      EXPECT_EQ(warmer->warmed.back(), current);
    }
    // The middle generation is gone (its searcher was replaced and nobody
    // holds it); the first is still held here.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(warmer->mu);
      return !warmer->collections.empty();
    }));
    {
      std::lock_guard lock(warmer->mu);
      auto live = warmer->collections.front();
      std::sort(live.begin(), live.end());
      EXPECT_EQ(live, (std::vector<std::uint64_t>{first->generation()->generation_id, current}));
    }
    // Nothing else died: the next ticks do nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    {
      std::lock_guard lock(warmer->mu);
      EXPECT_EQ(warmer->collections.size(), 1u);
    }
    // A dropped warmer is no longer held by the reader.
    warmer.reset();
    EXPECT_TRUE(watch.expired());
    ASSERT_TRUE(reader.reload());
  }
  // The collection thread ends with its reader.
  EXPECT_TRUE(eventually([&] { return threads_named("sorvik-warm-gc") == gc_threads_before; }));
}

// A reload on a thread of its own while this test holds the meta lock (as
// garbage collection does).
class ReloadUnderMetaLock {
 public:
  ReloadUnderMetaLock(Fixture& f, IndexReader& reader) : lock_(f.index.directory().take_lock(meta_lock())) {
    EXPECT_TRUE(lock_);
    thread_ = std::thread([this, &reader] {
      EXPECT_TRUE(reader.reload());
      done_ = true;
    });
  }
  ~ReloadUnderMetaLock() { finish(); }
  bool done() const { return done_.load(); }
  // Releases the lock and waits for the reload.
  void finish() {
    if (lock_) { auto released = std::move(*lock_); }
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::expected<LockFileGuard, LockError> lock_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(IndexReader, a_reload_waits_while_the_meta_lock_is_held) {
  Fixture f;
  IndexReader reader = f.reader(ReloadPolicy::Manual);
  ASSERT_TRUE(commit(f.index, {f.segment({"a"})}));
  ReloadUnderMetaLock reloading(f, reader);
  // The reload cannot finish while the lock is held, however long it waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(reloading.done());
  reloading.finish();
  EXPECT_EQ(reader.searcher()->num_docs(), 1u);
}

// Sees the meta lock file of a folder opened: a reload opens it right
// before it tries the lock.
class MetaLockOpens {
 public:
  explicit MetaLockOpens(const std::filesystem::path& folder) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    watching_ = fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN) >= 0;
  }
  ~MetaLockOpens() {
    if (fd_ >= 0) ::close(fd_);
  }
  MetaLockOpens(const MetaLockOpens&) = delete;
  MetaLockOpens& operator=(const MetaLockOpens&) = delete;
  bool watching() const { return watching_; }
  bool wait() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      alignas(inotify_event) char buffer[4096];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && std::string_view(event->name) == ".sorvik-meta.lock") return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return false;
  }

 private:
  int fd_;
  bool watching_ = false;
};

// Another process holds the meta lock (inside its commit or its garbage
// collection, slow or suspended) while meta.json changes: the watcher's
// reload cannot take the lock, and the reader is dropped, as at shutdown.
// Nobody needs that reload any more; the drop does not wait for the lock.
TEST(IndexReader, dropping_a_watching_reader_does_not_wait_for_a_meta_lock_another_process_holds) {
  Fixture f;
  std::optional<IndexReader> reader = f.reader(ReloadPolicy::OnCommit);
  const SegmentMeta segment = f.segment({"a"});
  // Another process's hold: every take opens the lock file anew, and flock
  // sets two opens of one file against each other, even in one process.
  auto held = f.index.directory().take_lock(meta_lock());
  ASSERT_TRUE(held);
  MetaLockOpens opens(f.tmp.path());
  ASSERT_TRUE(opens.watching());
  ASSERT_TRUE(commit(f.index, {segment}));
  ASSERT_TRUE(opens.wait()) << "the watcher's reload never tried the meta lock";
  auto dropped = std::async(std::launch::async, [&] { reader.reset(); });
  // Generous for a loaded machine: the drop only has to see the reader go.
  const bool prompt = dropped.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  { auto released = std::move(*held); }  // a drop that waits for the lock ends now, and so does the test
  dropped.get();
  EXPECT_TRUE(prompt) << "the drop waited for the meta lock another process holds";
}

TEST(IndexReader, a_reload_with_nothing_new_committed_takes_no_lock_and_keeps_the_searcher) {
  Fixture f;
  IndexReader reader = f.reader(ReloadPolicy::Manual);
  ASSERT_TRUE(commit(f.index, {f.segment({"a"})}));
  ASSERT_TRUE(reader.reload());
  auto current = reader.searcher();
  // A search reloads first: it must not wait behind garbage collection
  // when nothing changed.
  ReloadUnderMetaLock reloading(f, reader);
  EXPECT_TRUE(eventually([&] { return reloading.done(); }));
  reloading.finish();
  EXPECT_EQ(reader.searcher(), current);
  EXPECT_EQ(reader.searcher()->generation()->generation_id, 1u);
}

}  // namespace
}  // namespace sorvik
