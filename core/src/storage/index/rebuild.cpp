#include "core/src/storage/index/rebuild.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/log.h"
#include "core/src/runtime/run_blocking.h"
#include "core/src/runtime/runtime.h"
#include "core/src/storage/db/search_rows.h"
#include "core/src/storage/index/search_index.h"
#include "search/src/query/term_query.h"

namespace orvel::core::storage::index {

std::atomic<bool> REBUILD_IN_PROGRESS{false};
base::Slot<RebuildStatus> REBUILD_STATUS;

namespace {

constexpr std::string_view kRebuildInfoTarget = "orvel_core::storage::search";
constexpr std::string_view kRebuildWarnTarget = "orvel_core::grpc::search";

// Owned by a running rebuild: when the rebuild ends without saying how (its
// task destroyed half-way), the status says so and the flag drops.
class RebuildAbortGuard {
 public:
  RebuildAbortGuard() = default;
  RebuildAbortGuard(const RebuildAbortGuard&) = delete;
  RebuildAbortGuard& operator=(const RebuildAbortGuard&) = delete;
  ~RebuildAbortGuard() {
    if (!armed_) return;
    REBUILD_STATUS.store(std::make_shared<const RebuildStatus>(RebuildStatus{std::string(kRebuildAborted), false}));
    REBUILD_IN_PROGRESS.store(false);
  }
  void disarm() { armed_ = false; }

 private:
  bool armed_ = true;
};

struct StoredPosts {
  std::vector<models::db::Thread> threads;
  std::vector<models::db::Reply> replies;
  std::vector<models::db::MyPost> my_posts;
};

base::Result<StoredPosts> load_stored_posts(db::LocalStore& store) {
  StoredPosts posts;
  auto threads = db::load_all_threads(store);
  if (!threads) return std::unexpected(std::move(threads.error()).context("查询 Thread 失败"));
  auto replies = db::load_all_replies(store);
  if (!replies) return std::unexpected(std::move(replies.error()).context("查询 Reply 失败"));
  auto my_posts = db::load_all_my_posts(store);
  if (!my_posts) return std::unexpected(std::move(my_posts.error()).context("查询 MyPost 失败"));
  return StoredPosts{std::move(*threads), std::move(*replies), std::move(*my_posts)};
}

// Replaces every document of the index by the stored posts, in one commit:
// until it succeeds the last commit stays what readers (and a restart)
// see. The changes still pending are committed first, so that a failure
// afterwards can throw away everything the writer holds without losing a
// deletion made before the rebuild. A failure after the emptying takes the
// writer back to the last commit. Answers the number of documents.
base::Result<std::uint64_t> refill(const SearchIndex& index, const StoredPosts& posts) {
  if (auto st = commit_and_reload(index); !st) return std::unexpected(std::move(st.error()));
  sorvik::IndexWriter& writer = *index.writer;
  (void)writer.delete_all_documents();
  std::uint64_t count = 0;
  auto add = [&](const SearchPost& post) -> base::Status {
    auto added = writer.add_document(build_post_search_document(index.fields, post));
    if (!added) return std::unexpected(added.error().to_base_error());
    ++count;
    return {};
  };
  auto fill = [&]() -> base::Status {
    for (const auto& row : posts.threads) {
      if (auto st = add(search_post_of(row)); !st) return st;
    }
    for (const auto& row : posts.replies) {
      if (auto st = add(search_post_of(row)); !st) return st;
    }
    for (const auto& row : posts.my_posts) {
      if (auto st = add(search_post_of(row)); !st) return st;
    }
    return commit_and_reload(index);
  };
  if (auto st = fill(); !st) {
    (void)roll_back_writer(index);
    return std::unexpected(std::move(st.error()));
  }
  return count;
}

// Stops a rebuild that cannot empty the index safely: without the marker
// on disk, a process killed half-way would leave a part of the index that
// no start repairs.
base::Status write_rebuild_marker(const std::string& dir) {
  auto written = write_index_marker(dir, kRebuildMarker);
  if (!written) return std::unexpected(std::move(written.error()).context("写入索引重建标记失败"));
  return {};
}

asio::awaitable<base::Status> run_rebuild(StoreHandle store) {
  auto index = load_search_index();
  if (!index) co_return base::make_error(std::string(kIndexNotInitialized));
  if (!index->writable) co_return base::make_error(std::string(kRebuildReadOnly));
  // Named: g++ 12 destroys a temporary in a co_await expression twice.
  auto write_marker = [dir = index->dir]() { return write_rebuild_marker(dir); };
  auto marked = co_await run_blocking(std::move(write_marker));
  if (!marked) co_return marked;

  // The writer first, the store second: a post stored after the read has
  // its task queued behind this hold, so it is indexed on top of the
  // rebuilt index.
  auto permit = co_await index->writer_lock.acquire();
  const std::uint64_t own_token = own_posts_catch_up_begins();
  auto load = [store]() { return load_stored_posts(*store); };
  auto posts = co_await run_blocking(std::move(load));
  if (!posts) {
    own_posts_catch_up_ends(false, own_token);
    (void)remove_index_marker(index->dir, kRebuildMarker);  // nothing was touched
    co_return std::unexpected(std::move(posts.error()));
  }
  if (!index->writer) co_return base::make_error(std::string(kRebuildReadOnly));
  // One large blocking step: the runtime's other workers go on serving.
  auto fill = [index, &posts]() { return refill(*index, *posts); };
  auto count = co_await run_blocking(std::move(fill));
  permit->release();
  own_posts_catch_up_ends(count.has_value(), own_token);
  if (!count) {
    // Nothing of this rebuild was committed: the index is the one before
    // it, and needs no wiping at the next start.
    (void)remove_index_marker(index->dir, kRebuildMarker);
    co_return std::unexpected(std::move(count.error()));
  }

  std::vector<std::int32_t> thread_ids;
  std::vector<std::int32_t> reply_ids;
  for (const auto& row : posts->threads) thread_ids.push_back(row.id);
  for (const auto& row : posts->replies) reply_ids.push_back(row.id);
  auto mark = [store, &thread_ids, &reply_ids]() { return db::mark_posts_indexed(*store, thread_ids, reply_ids); };
  auto flagged = co_await run_blocking(std::move(mark));
  if (!flagged) co_return std::unexpected(std::move(flagged.error()));

  base::log_info(kRebuildInfoTarget, "搜索索引重建完成", {{"count", *count}});
  (void)remove_index_marker(index->dir, kRebuildMarker);
  co_return base::Status{};
}

// The end of every rebuild that took the flag, however it went.
void rebuild_ended(const base::Status& result, RebuildAbortGuard& guard) {
  give_back_memory_soon();  // the allocator would keep what the rebuild held
  REBUILD_STATUS.store(std::make_shared<const RebuildStatus>(
      RebuildStatus{result ? std::string() : result.error().chain_text(), result.has_value()}));
  REBUILD_IN_PROGRESS.store(false);
  guard.disarm();
}

// Set while a heal is asked for or runs: damage met by many searches at
// once starts one.
std::atomic<bool> heal_claimed{false};

// The heal's hold on heal_claimed, owned by its task: released however the
// task ends, also when it is destroyed before it first ran.
class HealClaim {
 public:
  static std::optional<HealClaim> take() {
    bool idle = false;
    if (!heal_claimed.compare_exchange_strong(idle, true)) return std::nullopt;
    return HealClaim();
  }
  HealClaim(HealClaim&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  HealClaim& operator=(HealClaim&&) = delete;
  ~HealClaim() {
    if (held_) heal_claimed.store(false);
  }

 private:
  HealClaim() = default;
  bool held_ = true;
};

// Replaces the damaged index by a new one and refills it: a rebuild whose
// index starts empty. Nothing when a rebuild runs already (it replaces
// every document) or the damaged index is no longer the open one.
asio::awaitable<void> heal_task(StoreHandle store, std::shared_ptr<const SearchIndex> damaged, std::string error,
                                [[maybe_unused]] HealClaim claim) {
  bool idle = false;
  if (!REBUILD_IN_PROGRESS.compare_exchange_strong(idle, true)) co_return;
  RebuildAbortGuard guard;
  // The writer's users finish first; those queued behind find none.
  auto permit = co_await damaged->writer_lock.acquire();
  if (load_search_index() != damaged) {
    REBUILD_IN_PROGRESS.store(false);
    guard.disarm();
    co_return;
  }
  log_damaged_index(damaged->dir, error);
  auto replace = [damaged]() { return replace_damaged_index(damaged); };
  base::Status result = co_await run_blocking(std::move(replace));
  permit->release();
  const std::string dir = damaged->dir;
  damaged.reset();
  if (result) result = co_await run_rebuild(store);
  if (!result) {
    // The index lost its documents: the next start wipes it and rebuilds
    // it in full, whatever flags the store holds by then.
    auto mark = [dir]() { return write_index_marker(dir, kRebuildMarker); };
    (void)co_await run_blocking(std::move(mark));
  }
  rebuild_ended(result, guard);
  if (!result) base::log_error("orvel_core", "后台全量重建搜索索引失败", {{"error", result.error().chain_text()}});
}

}  // namespace

asio::awaitable<base::Status> rebuild_search_index(StoreHandle store) {
  bool idle = false;
  if (!REBUILD_IN_PROGRESS.compare_exchange_strong(idle, true)) {
    co_return base::make_error(std::string(kRebuildRunning));
  }
  RebuildAbortGuard guard;
  auto result = co_await run_rebuild(std::move(store));
  rebuild_ended(result, guard);
  co_return result;
}

asio::awaitable<void> startup_rebuild_task(StoreHandle store) {
  auto result = co_await rebuild_search_index(std::move(store));
  if (!result) base::log_error("orvel_core", "后台全量重建搜索索引失败", {{"error", result.error().chain_text()}});
}

bool heal_if_damaged(StoreHandle store, const std::shared_ptr<const SearchIndex>& index, const base::Error& error) {
  if (!error.is_corruption() || !store || !index || !index->writable) return false;
  if (load_search_index() != index) return false;  // healed already
  if (REBUILD_IN_PROGRESS.load()) return false;      // it replaces every document
  auto claim = HealClaim::take();
  if (!claim) return false;
  spawn_tracked(heal_task(std::move(store), index, error.chain_text(), std::move(*claim)));
  return true;
}

asio::awaitable<void> requested_rebuild_task(StoreHandle store) {
  base::log_info(kRebuildInfoTarget, "开始后台异步全量重建搜索索引");
  auto result = co_await rebuild_search_index(std::move(store));
  if (result) {
    base::log_info(kRebuildInfoTarget, "后台异步全量重建搜索索引成功");
  } else {
    base::log_error(kRebuildWarnTarget, "后台异步全量重建搜索索引失败", {{"error", result.error().chain_text()}});
  }
}

asio::awaitable<bool> start_requested_rebuild(StoreHandle store) {
  // The rebuild takes the flag itself once it runs: two calls close
  // together may both start one, and the second then refuses and logs.
  if (REBUILD_IN_PROGRESS.load()) co_return false;
  auto refuse = [](std::string refusal) {
    REBUILD_STATUS.store(std::make_shared<const RebuildStatus>(RebuildStatus{refusal, false}));
    base::log_error(kRebuildWarnTarget, "后台异步全量重建搜索索引失败", {{"error", std::move(refusal)}});
    return false;
  };
  auto index = load_search_index();
  if (!index || !index->writable) co_return refuse(std::string(index ? kRebuildReadOnly : kIndexNotInitialized));
  // The answer says whether the rebuild can start: a marker that cannot be
  // written stops the rebuild, so it is written (and synced) first. The
  // task writes it again, which changes nothing.
  auto write_marker = [dir = index->dir]() { return write_rebuild_marker(dir); };
  auto marked = co_await run_blocking(std::move(write_marker));
  if (!marked) co_return refuse(marked.error().chain_text());
  spawn_tracked(requested_rebuild_task(std::move(store)));
  co_return true;
}

namespace {
// Own posts the store holds and the index does not: an instance that had
// the folder only to read (another instance writing it, or a folder it
// could not write) took them without a marker to say so.
bool own_posts_missing(db::LocalStore& store) {
  auto index = load_search_index();
  if (!index || !index->writable) return false;
  auto stored = db::count_my_posts(store);
  if (!stored) return false;
  const sorvik::Term own = sorvik::Term::for_str(index->fields.doc_type, doc_kind_text(DocKind::MyPost));
  auto indexed = sorvik::TermQuery(own, sorvik::RecordOption::Basic).count(*index->reader.searcher());
  return indexed && *indexed < *stored;
}
}  // namespace

asio::awaitable<void> index_catch_up_task(StoreHandle store) {
  auto load = [store]() -> base::Result<std::vector<SearchPost>> {
    auto threads = db::load_unindexed_threads(*store);
    if (!threads) return std::unexpected(std::move(threads.error()).context("查询 Thread 失败"));
    auto replies = db::load_unindexed_replies(*store);
    if (!replies) return std::unexpected(std::move(replies.error()).context("查询 Reply 失败"));
    std::vector<SearchPost> posts;
    posts.reserve(threads->size() + replies->size());
    for (const auto& row : *threads) posts.push_back(search_post_of(row));
    for (const auto& row : *replies) posts.push_back(search_post_of(row));
    return posts;
  };
  auto posts = co_await run_blocking(std::move(load));
  if (!posts) {
    base::log_warn(kRebuildWarnTarget, "补建搜索索引失败", {{"error", posts.error().chain_text()}});
  } else if (!posts->empty()) {
    const std::uint64_t count = posts->size();
    base::log_info(kRebuildInfoTarget, "补建未写入搜索索引的帖子", {{"count", count}});
    auto done = co_await index_post_documents(std::move(*posts));
    if (!done) base::log_warn(kRebuildWarnTarget, "补建搜索索引失败", {{"error", done.error().chain_text()}});
  }
  auto missing = [store]() { return own_posts_missing(*store); };
  const bool own_posts_behind = own_posts_catch_up_due() || co_await run_blocking(std::move(missing));
  if (own_posts_behind) co_await catch_up_own_posts(std::move(store));
}

asio::awaitable<void> catch_up_own_posts(StoreHandle store) {
  const std::uint64_t token = own_posts_catch_up_begins();
  auto load = [store]() -> base::Result<std::vector<SearchPost>> {
    auto rows = db::load_all_my_posts(*store);
    if (!rows) return std::unexpected(std::move(rows.error()).context("查询 MyPost 失败"));
    std::vector<SearchPost> posts;
    posts.reserve(rows->size());
    for (const auto& row : *rows) posts.push_back(search_post_of(row));
    return posts;
  };
  auto posts = co_await run_blocking(std::move(load));
  if (!posts) {
    own_posts_catch_up_ends(false, token);
    base::log_warn(kRebuildWarnTarget, "补建本地发言索引失败", {{"error", posts.error().chain_text()}});
    co_return;
  }
  const std::uint64_t count = posts->size();
  base::log_info(kRebuildInfoTarget, "补建本地发言索引", {{"count", count}});
  auto done = co_await index_post_documents(std::move(*posts), true);
  own_posts_catch_up_ends(done.has_value(), token);
  if (!done) base::log_warn(kRebuildWarnTarget, "补建本地发言索引失败", {{"error", done.error().chain_text()}});
}

asio::awaitable<void> self_heal_thread_index(StoreHandle store, models::db::Thread thread) {
  const std::int32_t thread_id = thread.id;
  // Named: g++ 12 destroys a temporary in a co_await expression twice.
  SearchPost head_post = search_post_of(thread);
  auto head = co_await index_post_document(std::move(head_post), false);
  if (!head) {
    base::log_warn(kRebuildWarnTarget, "自愈索引 Thread 失败", {{"thread_id", thread_id}, {"error", head.error().chain_text()}});
    co_return;
  }
  auto load = [store, thread_id]() { return db::load_thread_replies(*store, thread_id); };
  auto replies = co_await run_blocking(std::move(load));
  if (!replies) {
    base::log_warn(kRebuildWarnTarget, "自愈索引：查询回复失败",
                   {{"thread_id", thread_id}, {"error", replies.error().chain_text()}});
    co_return;
  }
  for (const auto& reply : *replies) {
    SearchPost reply_post = search_post_of(reply);
    auto done = co_await index_post_document(std::move(reply_post), false);
    if (!done) {
      base::log_warn(kRebuildWarnTarget, "自愈索引 Reply 失败", {{"reply_id", reply.id}, {"error", done.error().chain_text()}});
    }
  }
}

}  // namespace orvel::core::storage::index
