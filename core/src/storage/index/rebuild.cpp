#include "core/src/storage/index/rebuild.h"

#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "base/log.h"
#include "core/src/runtime/run_blocking.h"
#include "core/src/runtime/runtime.h"
#include "core/src/storage/db/search_rows.h"
#include "core/src/storage/index/search_index.h"

namespace orvel::core::storage::index {

std::atomic<bool> REBUILD_IN_PROGRESS{false};
base::Slot<RebuildStatus> REBUILD_STATUS;

namespace {

namespace fs = std::filesystem;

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

base::Status engine_status(const sorvik::EngineResult<sorvik::Opstamp>& result) {
  if (!result) return std::unexpected(result.error().to_base_error());
  return {};
}

// Empties the index, adds every post, commits; the number of documents.
base::Result<std::uint64_t> refill(const SearchIndex& index, const StoredPosts& posts) {
  sorvik::IndexWriter& writer = *index.writer;
  (void)writer.delete_all_documents();
  if (auto st = engine_status(writer.commit()); !st) return std::unexpected(std::move(st.error()));
  std::uint64_t count = 0;
  auto add = [&](const SearchPost& post) -> base::Status {
    auto added = writer.add_document(build_post_search_document(index.fields, post));
    if (!added) return std::unexpected(added.error().to_base_error());
    ++count;
    return {};
  };
  for (const auto& row : posts.threads) {
    if (auto st = add(search_post_of(row)); !st) return std::unexpected(std::move(st.error()));
  }
  for (const auto& row : posts.replies) {
    if (auto st = add(search_post_of(row)); !st) return std::unexpected(std::move(st.error()));
  }
  for (const auto& row : posts.my_posts) {
    if (auto st = add(search_post_of(row)); !st) return std::unexpected(std::move(st.error()));
  }
  if (auto st = engine_status(writer.commit()); !st) return std::unexpected(std::move(st.error()));
  (void)index.reader.reload();
  return count;
}

asio::awaitable<base::Status> run_rebuild(StoreHandle store) {
  auto index = load_search_index();
  if (!index) co_return base::make_error(std::string(kIndexNotInitialized));
  if (!index->writable) co_return base::make_error(std::string(kRebuildReadOnly));
  const fs::path marker = fs::path(index->dir) / kRebuildMarker;
  { std::ofstream(marker).flush(); }

  // The writer first, the store second: a post stored after the read has
  // its task queued behind this hold, so it is indexed on top of the
  // rebuilt index.
  auto permit = co_await index->writer_lock.acquire();
  auto load = [store]() { return load_stored_posts(*store); };
  auto posts = co_await run_blocking(std::move(load));
  if (!posts) co_return std::unexpected(std::move(posts.error()));
  if (!index->writer) co_return base::make_error(std::string(kRebuildReadOnly));
  // One large blocking step: the runtime's other workers go on serving.
  auto fill = [index, &posts]() { return refill(*index, *posts); };
  auto count = co_await run_blocking(std::move(fill));
  permit->release();
  if (!count) co_return std::unexpected(std::move(count.error()));

  std::vector<std::int32_t> thread_ids;
  std::vector<std::int32_t> reply_ids;
  for (const auto& row : posts->threads) thread_ids.push_back(row.id);
  for (const auto& row : posts->replies) reply_ids.push_back(row.id);
  auto mark = [store, &thread_ids, &reply_ids]() { return db::mark_posts_indexed(*store, thread_ids, reply_ids); };
  auto marked = co_await run_blocking(std::move(mark));
  if (!marked) co_return std::unexpected(std::move(marked.error()));

  base::log_info(kRebuildInfoTarget, "搜索索引重建完成", {{"count", *count}});
  std::error_code ec;
  fs::remove(marker, ec);
  co_return base::Status{};
}

}  // namespace

asio::awaitable<base::Status> rebuild_search_index(StoreHandle store) {
  bool idle = false;
  if (!REBUILD_IN_PROGRESS.compare_exchange_strong(idle, true)) {
    co_return base::make_error(std::string(kRebuildRunning));
  }
  RebuildAbortGuard guard;
  auto result = co_await run_rebuild(std::move(store));
  give_back_memory_soon();  // the allocator would keep what the rebuild held
  REBUILD_STATUS.store(std::make_shared<const RebuildStatus>(
      RebuildStatus{result ? std::string() : result.error().chain_text(), result.has_value()}));
  REBUILD_IN_PROGRESS.store(false);
  guard.disarm();
  co_return result;
}

asio::awaitable<void> startup_rebuild_task(StoreHandle store) {
  auto result = co_await rebuild_search_index(std::move(store));
  if (!result) base::log_error("orvel_core", "后台全量重建搜索索引失败", {{"error", result.error().chain_text()}});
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
    co_return;
  }
  if (posts->empty()) co_return;
  const std::uint64_t count = posts->size();
  base::log_info(kRebuildInfoTarget, "补建未写入搜索索引的帖子", {{"count", count}});
  auto done = co_await index_post_documents(std::move(*posts));
  if (!done) base::log_warn(kRebuildWarnTarget, "补建搜索索引失败", {{"error", done.error().chain_text()}});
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
