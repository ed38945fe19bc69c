#include "core/src/storage/index/index_tasks.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.h"
#include "core/src/runtime/run_blocking.h"
#include "core/src/runtime/runtime.h"
#include "core/src/storage/db/search_rows.h"
#include "core/src/storage/index/rebuild.h"
#include "core/src/storage/index/search_index.h"
#include "search/src/indexer/segment_updater.h"

namespace orvel::core::storage::index {

std::atomic<std::uint64_t> PENDING_INDEX_CHANGES{0};

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kWarnTarget = "orvel_core::grpc::search";
constexpr std::chrono::milliseconds kCommitPeriod{500};

// Set when changes the writer held may be lost; taken by the commit loop
// after its next successful commit, which then starts a catch-up.
std::atomic<bool> catch_up_due{false};
// A rollback that failed: the writer still holds what it should have
// forgotten, and must not commit it.
std::atomic<bool> rollback_owed{false};

base::Slot<std::string>& last_commit_error_slot() {
  static base::Slot<std::string> slot;
  return slot;
}

// The own-post marker and what it stands for. Handed-on own posts are
// counted until their commit is known; one that is lost counts as a
// failure until a catch-up begun after it has committed every own post.
class OwnPostLedger {
 public:
  // Counts one own post handed on; false when no writable index is open
  // (nothing to wait for). The marker is on disk when this returns, as far
  // as the folder allows (a failure is logged and tried again next time).
  bool handed_on() {
    auto index = load_search_index();
    if (!index || !index->writable) return false;
    std::lock_guard lock(mutex_);
    dir_ = index->dir;
    ++in_flight_;
    ensure_marker();
    return true;
  }
  void settled(bool committed) {
    std::lock_guard lock(mutex_);
    --in_flight_;
    if (!committed) ++failures_;
    maybe_remove_marker();
  }
  // Once per open index, before any own post is handed on.
  void adopt(const std::string& dir) {
    std::lock_guard lock(mutex_);
    dir_ = dir;
    marker_ = index_marker_exists(dir, kMyPostsMarker);
    in_flight_ = 0;
    covered_ = 0;
    failures_ = marker_ ? 1 : 0;
  }
  bool due() {
    std::lock_guard lock(mutex_);
    return failures_ > covered_;
  }
  std::uint64_t catch_up_begins() {
    std::lock_guard lock(mutex_);
    ++in_flight_;
    return failures_;
  }
  void catch_up_ends(bool committed, std::uint64_t token) {
    std::lock_guard lock(mutex_);
    --in_flight_;
    if (committed) {
      covered_ = std::max(covered_, token);
    } else {
      ++failures_;
    }
    maybe_remove_marker();
  }
  // The folder was emptied: the marker went with it.
  void folder_replaced() {
    std::lock_guard lock(mutex_);
    marker_ = false;
    if (in_flight_ != 0 || failures_ > covered_) ensure_marker();
  }
  // Own post changes the writer held may be gone: the marker must outlive
  // this process until a catch-up has made up for them.
  void all_lost() {
    std::lock_guard lock(mutex_);
    ++failures_;
    ensure_marker();
  }

 private:
  void ensure_marker() {
    if (marker_ || dir_.empty()) return;
    auto written = write_index_marker(dir_, kMyPostsMarker);
    if (!written) {
      // Once per spell of failures: a folder that stays read-only would
      // otherwise log at every commit.
      if (!warned_) base::log_warn(kWarnTarget, "写入本地发言索引标记失败", {{"error", written.error().chain_text()}});
      warned_ = true;
      return;
    }
    warned_ = false;
    marker_ = true;
  }
  void maybe_remove_marker() {
    if (!marker_ || in_flight_ != 0 || failures_ > covered_) return;
    if (remove_index_marker(dir_, kMyPostsMarker)) marker_ = false;
  }

  std::mutex mutex_;
  std::string dir_;
  std::uint64_t in_flight_ = 0;
  std::uint64_t failures_ = 0;
  std::uint64_t covered_ = 0;
  bool marker_ = false;
  bool warned_ = false;
};

OwnPostLedger& own_posts() {
  static OwnPostLedger ledger;
  return ledger;
}


// The rows whose documents wait for the next commit: their `indexed` flags
// are set once it succeeded. Appended under the writer lock, taken by the
// commit under the writer lock, so what is taken is in what is committed.
struct RowsToMark {
  std::vector<std::int32_t> threads;
  std::vector<std::int32_t> replies;
  bool empty() const { return threads.empty() && replies.empty(); }
};

std::mutex& rows_mutex() {
  static std::mutex mutex;
  return mutex;
}
RowsToMark& rows_to_mark() {
  static RowsToMark rows;
  return rows;
}

void remember_row(const SearchPost& post) {
  std::lock_guard lock(rows_mutex());
  if (post.kind == DocKind::Thread) rows_to_mark().threads.push_back(post.id);
  if (post.kind == DocKind::Reply) rows_to_mark().replies.push_back(post.id);
}

RowsToMark take_rows() {
  std::lock_guard lock(rows_mutex());
  return std::exchange(rows_to_mark(), RowsToMark{});
}

// What the writer held since its last commit may be gone: the rows waiting
// for their flags keep them clear, the own posts count as lost, and a
// commit is kept pending so that the loop's next success starts the
// catch-up. requires: the writer lock is held.
void changes_lost(const base::Error* error) {
  (void)take_rows();
  own_posts().all_lost();
  catch_up_due.store(true);
  PENDING_INDEX_CHANGES.fetch_add(1);
  if (error != nullptr) last_commit_error_slot().store(std::make_shared<const std::string>(error->chain_text()));
}

// Applies the changes in their order. requires: the writer lock is held
// and the writer present. Blocking (a full document queue).
void apply_changes(const SearchIndex& index, std::vector<QueuedChange> changes) {
  sorvik::IndexWriter& writer = *index.writer;
  for (QueuedChange& change : changes) {
    base::Status& outcome = *change.outcome;
    if (!outcome) continue;  // its caller's earlier change failed: the rest of them stop
    if (change.post) {
      // The delete takes the smaller opstamp: it removes every older
      // document of this id and leaves the new one.
      (void)writer.delete_term(id_term(index.fields, change.post->id));
      auto added = writer.add_document(build_post_search_document(index.fields, *change.post));
      if (!added) {
        // A worker failed: what it held is gone, and the next commit
        // (kept pending here) reports it and restarts the workers.
        outcome = std::unexpected(added.error().to_base_error());
        changes_lost(&outcome.error());
        continue;
      }
      if (!change.counted) continue;
      remember_row(*change.post);
    } else {
      auto deleted = writer.delete_term(*change.term);
      if (!deleted) {
        outcome = std::unexpected(deleted.error().to_base_error());
        continue;
      }
    }
    PENDING_INDEX_CHANGES.fetch_add(1);
  }
}

// Queues the caller's changes, waits for the writer and applies whatever
// is queued by then: the caller's own changes, unless an earlier holder of
// the writer applied them already. With commit_now it then commits. The
// answer is the first failure among the caller's changes.
asio::awaitable<base::Status> submit_changes(std::vector<QueuedChange> changes, bool commit_now) {
  auto index = load_search_index();
  if (!index) co_return base::make_error(std::string(kIndexNotInitialized));
  auto outcome = std::make_shared<base::Status>();
  {
    std::lock_guard lock(index->queue_mutex);
    for (QueuedChange& change : changes) {
      change.outcome = outcome;
      index->queued.push_back(std::move(change));
    }
  }
  auto permit = co_await index->writer_lock.acquire();
  std::vector<QueuedChange> queued;
  {
    std::lock_guard lock(index->queue_mutex);
    queued.swap(index->queued);
  }
  if (!index->writer) co_return base::Status{};  // read-only: nothing is written
  if (!queued.empty()) {
    auto apply = [index, queued = std::move(queued)]() mutable { apply_changes(*index, std::move(queued)); };
    co_await run_blocking(std::move(apply));
  }
  // Applied by now, by this holder or an earlier one.
  if (!*outcome) co_return *outcome;
  if (!commit_now) co_return base::Status{};
  auto commit = [index]() { return commit_and_reload(*index); };
  co_return co_await run_blocking(std::move(commit));
}

asio::awaitable<base::Status> delete_by_term(sorvik::Term term) {
  std::vector<QueuedChange> changes(1);
  changes.front().term = std::move(term);
  co_return co_await submit_changes(std::move(changes), false);
}

}  // namespace

std::string last_commit_error() {
  auto text = last_commit_error_slot().load();
  return text ? *text : std::string();
}

base::Status commit_and_reload(const SearchIndex& index) {
  if (rollback_owed.load()) {
    if (auto rolled = roll_back_writer(index); !rolled) return rolled;
  }
  const sorvik::Opstamp last_commit = index.writer->segment_updater().load_meta()->opstamp;
  auto committed = index.writer->commit();
  if (!committed) {
    base::Error error = committed.error().to_base_error();
    changes_lost(&error);
    return std::unexpected(std::move(error));
  }
  last_commit_error_slot().store(nullptr);
  // Every addition and deletion takes one opstamp: what the commit wrote
  // out was held in memory until now, and the allocator keeps what it
  // freed.
  count_work_for_give_back(*committed - std::min(*committed, last_commit));
  // Searchable at once (the reader would see it by itself only after its
  // watcher's next poll).
  (void)index.reader.reload();
  return {};
}

base::Status roll_back_writer(const SearchIndex& index) {
  auto rolled = index.writer->rollback();
  if (!rolled) {
    rollback_owed.store(true);
    base::Error error = rolled.error().to_base_error();
    changes_lost(&error);
    return std::unexpected(std::move(error));
  }
  rollback_owed.store(false);
  changes_lost(nullptr);
  return {};
}

void adopt_own_posts_marker(const std::string& dir) { own_posts().adopt(dir); }
void index_folder_replaced() {
  // Their documents went with the old writer: no commit of the new one
  // may mark them.
  (void)take_rows();
  rollback_owed.store(false);
  own_posts().folder_replaced();
}
bool own_posts_catch_up_due() { return own_posts().due(); }
std::uint64_t own_posts_catch_up_begins() { return own_posts().catch_up_begins(); }
void own_posts_catch_up_ends(bool committed, std::uint64_t token) { own_posts().catch_up_ends(committed, token); }

asio::awaitable<base::Status> index_post_document(SearchPost post, bool commit_now) {
  std::vector<QueuedChange> changes(1);
  changes.front().post = std::move(post);
  changes.front().counted = !commit_now;
  co_return co_await submit_changes(std::move(changes), commit_now);
}

asio::awaitable<base::Status> index_post_documents(std::vector<SearchPost> posts, bool commit_now) {
  std::vector<QueuedChange> changes(posts.size());
  for (std::size_t i = 0; i < posts.size(); ++i) {
    changes[i].post = std::move(posts[i]);
    changes[i].counted = !commit_now;
  }
  co_return co_await submit_changes(std::move(changes), commit_now);
}

asio::awaitable<void> index_post_task(std::string_view ctx, SearchPost post) {
  auto done = co_await index_post_document(std::move(post), false);
  if (!done) base::log_warn(kWarnTarget, "搜索索引操作失败", {{"ctx", ctx}, {"error", done.error().chain_text()}});
}

asio::awaitable<void> index_my_post_task(models::db::MyPost row) {
  co_await index_counted_my_post(std::move(row), false);
}

asio::awaitable<void> index_counted_my_post(models::db::MyPost row, bool counted) {
  // Named: g++ 12 destroys a temporary in a co_await expression twice.
  SearchPost post = search_post_of(row);
  auto done = co_await index_post_document(std::move(post), true);
  if (counted) own_posts().settled(done.has_value());
  if (!done) base::log_warn(kWarnTarget, "搜索索引本地发言失败", {{"error", done.error().chain_text()}});
}

asio::awaitable<void> delete_post_task(std::int32_t post_id) {
  auto index = load_search_index();
  if (!index) {
    base::log_warn(kWarnTarget, "搜索索引删除失败", {{"error", std::string(kIndexNotInitialized)}});
    co_return;
  }
  auto done = co_await delete_by_term(id_term(index->fields, post_id));
  if (!done) base::log_warn(kWarnTarget, "搜索索引删除失败", {{"error", done.error().chain_text()}});
}

asio::awaitable<void> delete_thread_posts_task(std::int32_t thread_id) {
  auto index = load_search_index();
  if (!index) {
    base::log_warn(kWarnTarget, "级联删除索引失败",
                   {{"thread_id", thread_id}, {"error", std::string(kIndexNotInitialized)}});
    co_return;
  }
  auto done = co_await delete_by_term(thread_id_term(index->fields, thread_id));
  if (!done) {
    base::log_warn(kWarnTarget, "级联删除索引失败", {{"thread_id", thread_id}, {"error", done.error().chain_text()}});
  }
}

asio::awaitable<CommitOutcome> commit_pending_changes(StoreHandle store, std::optional<Clock::time_point> wait_until) {
  const std::uint64_t n = PENDING_INDEX_CHANGES.exchange(0);
  if (n == 0) co_return CommitOutcome::Nothing;
  auto index = load_search_index();
  if (!index) co_return CommitOutcome::Nothing;
  auto permit = co_await index->writer_lock.acquire(wait_until.value_or(Clock::now()));
  if (!permit) {
    PENDING_INDEX_CHANGES.fetch_add(n);
    co_return CommitOutcome::Busy;
  }
  if (!index->writer) co_return CommitOutcome::Nothing;
  // Taken under the writer lock: what is taken is in what is committed.
  auto job = [index]() -> base::Result<RowsToMark> {
    RowsToMark rows = take_rows();
    if (auto st = commit_and_reload(*index); !st) return std::unexpected(std::move(st.error()));
    return rows;
  };
  auto committed = co_await run_blocking(std::move(job));
  permit->release();
  if (!committed) {
    // Tried again at the next tick; the rows taken keep their flags clear
    // (their documents may be gone) until the catch-up indexes them again.
    // A commit that cannot read a segment never succeeds: the index starts
    // over.
    PENDING_INDEX_CHANGES.fetch_add(n);
    (void)heal_if_damaged(store, index, committed.error());
    co_return CommitOutcome::Failed;
  }
  RowsToMark rows = std::move(*committed);
  if (store && !rows.empty()) {
    auto mark = [store, rows = std::move(rows)]() {
      return db::mark_posts_indexed(*store, rows.threads, rows.replies);
    };
    auto marked = co_await run_blocking(std::move(mark));
    if (!marked) base::log_warn(kWarnTarget, "标记 indexed 失败", {{"error", marked.error().chain_text()}});
  }
  co_return CommitOutcome::Committed;
}

asio::awaitable<void> periodic_index_commit(StoreHandle store, LoopControl control) {
  // Work, then a full period of rest: a late tick never brings a burst.
  for (;;) {
    const CommitOutcome outcome = co_await commit_pending_changes(store);
    if (outcome == CommitOutcome::Committed && catch_up_due.exchange(false)) {
      spawn_tracked(index_catch_up_task(store));
    }
    const bool go_on = co_await control.sleep(kCommitPeriod);
    if (!go_on) co_return;
  }
}

void start_commit_loop_once(StoreHandle store) {
  static std::atomic<bool> started{false};
  bool expected = false;
  if (!started.compare_exchange_strong(expected, true)) return;
  set_loop_handle([store](LoopControl control) { return periodic_index_commit(store, std::move(control)); });
}

asio::awaitable<void> final_index_commit(StoreHandle store, std::chrono::milliseconds bound) {
  db::SEARCH_TASKS.store(nullptr);
  const CommitOutcome outcome = co_await commit_pending_changes(std::move(store), Clock::now() + bound);
  (void)outcome;
  // The writer goes now, while the process can still log and join its
  // threads, not among the static objects at exit.
  auto release = [index = SEARCH_INDEX.exchange(nullptr)]() mutable { index.reset(); };
  co_await run_blocking(std::move(release));
}

void PostIndexTasks::index_post(SearchPost post, std::string_view label) const {
  spawn_tracked(index_post_task(label, std::move(post)));
}

void PostIndexTasks::delete_post_document(std::int32_t post_id) const { spawn_tracked(delete_post_task(post_id)); }

void PostIndexTasks::delete_thread_documents(std::int32_t thread_id) const {
  spawn_tracked(delete_thread_posts_task(thread_id));
}

void PostIndexTasks::index_my_post(const models::db::MyPost& row) const {
  // Counted (and the marker written) before the store's caller answers.
  const bool counted = own_posts().handed_on();
  spawn_tracked(index_counted_my_post(row, counted));
}

void install_search_tasks() { db::SEARCH_TASKS.store(std::make_shared<const PostIndexTasks>()); }

}  // namespace orvel::core::storage::index
