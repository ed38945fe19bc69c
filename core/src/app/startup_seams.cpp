/*
 * Implements the start-up and shutdown steps that main runs in order: opening the local store,
 * building and releasing the HTTP client, opening the search index with its tasks and commit loop,
 * choosing between a catch-up and a full rebuild, starting the image-CDN probe, the automatic trim
 * and the final index commit. File work either runs through run_blocking here or is left to the
 * caller to run on the blocking pool. open_search_index_step must come before
 * startup_rebuild_check, because the check reads the index that step loaded and takes its reset
 * flag.
 */
#include "core/src/app/startup_seams.h"

#include <string>
#include <vector>

#include "base/log.h"
#include "common/src/util/app_dir.h"
#include "core/src/api/http_client.h"
#include "core/src/api/image_cdn.h"
#include "core/src/config/settings.h"
#include "core/src/runtime/run_blocking.h"
#include "core/src/runtime/tracked.h"
#include "core/src/storage/db/maintenance.h"
#include "core/src/storage/index/index_tasks.h"
#include "core/src/storage/index/rebuild.h"
#include "core/src/storage/index/search_index.h"

namespace orvel::core {
namespace {

// How long shutdown waits for the writer before its last commit.
constexpr std::chrono::milliseconds kFinalCommitBound{2000};

// The decision itself is fixed; the counts come from the store and the index.
std::optional<std::uint64_t> search_index_doc_count_step() {
  return storage::index::search_index_doc_count(storage::index::load_search_index());
}
base::Result<std::uint64_t> count_threads_step(const StoreHandle& store) {
  return storage::db::count_threads(*store);
}
base::Result<std::uint64_t> count_my_posts_step(const StoreHandle& store) {
  return storage::db::count_my_posts(*store);
}
}  // namespace

base::Result<StoreHandle> open_local_store_step() {
  auto dir = common::get_app_dir();
  // open_local_store takes the Result itself, so a missing application directory reaches it as an
  // error rather than ending the step here.
  base::Result<std::filesystem::path> app_dir =
      dir ? base::Result<std::filesystem::path>(std::filesystem::path(*dir))
          : base::Result<std::filesystem::path>(std::unexpected(dir.error()));
  auto store = storage::db::open_local_store(app_dir);
  if (!store) return std::unexpected(std::move(store.error()));
  // The opened store is moved into a shared handle so the RPC service and tasks can hold it.
  return std::make_shared<storage::db::LocalStore>(std::move(*store));
}

void init_http_client_step() { api::init_http_client(); }

void release_http_client_step() { api::release_http_client(); }

asio::awaitable<bool> open_search_index_step(const StoreHandle& store) {
  auto dir = search_index_path();
  // Without a path the step returns false, so startup_rebuild_check treats the index as not reset.
  if (!dir) {
    base::log_error("orvel_core", "无法获取搜索索引路径（搜索功能不可用）", {{"error", dir.error().chain_text()}});
    co_return false;
  }
  const std::vector<std::string> words = effective_search_words(*GLOBAL_SETTINGS.load());
  // The path and the word list are copied into the job, so the blocking thread uses none of this
  // frame's locals.
  auto job = [path = *dir, words]() { return storage::index::open_search_index(path, words); };
  auto fresh = co_await run_blocking(std::move(job));
  if (!fresh) {
    base::log_error("orvel_core", "搜索索引初始化失败（搜索功能不可用）", {{"error", fresh.error().chain_text()}});
    co_return false;
  }
  // The index tasks are installed only after a successful open. The commit loop starts only for a
  // writable index.
  storage::index::install_search_tasks();
  if (storage::index::load_search_index()->writable) storage::index::start_commit_loop_once(store);
  // The flag reports whether the index was created or reset during this start;
  // startup_rebuild_check uses it to choose its path.
  co_return *fresh;
}

asio::awaitable<void> final_index_commit_step(const StoreHandle& store) {
  co_await storage::index::final_index_commit(store, kFinalCommitBound);
}

void startup_rebuild_check(const StoreHandle& store, bool index_reset_at_start) {
  // An unknown document count reads as 0, which sends a store with data toward a full rebuild.
  const std::uint64_t index_doc_count = search_index_doc_count_step().value_or(0);
  if (index_doc_count > 0 && !index_reset_at_start) {
    // Posts whose commit never happened (a failed task, a killed process).
    auto index = storage::index::load_search_index();
    // A read-only index gets no catch-up, and the function returns without considering a rebuild.
    if (index && index->writable) spawn_tracked(storage::index::index_catch_up_task(store));
    return;
  }
  // A failed count reads as 0, so failures on both counts skip the rebuild.
  const std::uint64_t thread_count = count_threads_step(store).value_or(0);
  const std::uint64_t my_post_count = count_my_posts_step(store).value_or(0);
  // An empty store has nothing to index, whatever the state of the index.
  if (thread_count == 0 && my_post_count == 0) return;
  // The reset flag decides the reason. Otherwise the index was reached with zero documents, or
  // with a count that could not be read.
  const char* reason = index_reset_at_start
                           ? "索引元数据异常/缺失（目录重建、Schema变更或中断残留）"
                           : "本地存在历史帖子数据但搜索索引为空(0文档)";
  base::log_info("orvel_core", "启动检测：触发后台全量重建搜索索引",
                 {{"reason", reason},
                  {"thread_count", thread_count},
                  {"my_post_count", my_post_count},
                  {"index_doc_count", index_doc_count}});
  spawn_tracked(storage::index::startup_rebuild_task(store));
}

void start_image_cdn_probe() { api::spawn_image_cdn_probe(); }

asio::awaitable<base::Result<std::uint64_t>> run_auto_trim_step(const StoreHandle& store) {
  const AutoTrimPolicy policy = GLOBAL_SETTINGS.load()->auto_trim;
  // When trimming is disabled, the step reports 0 deleted without touching the store.
  if (!policy.enabled) co_return std::uint64_t{0};
  // The fields are passed by position, and their order differs from AutoTrimPolicy's declaration
  // order, so this list must follow TrimPolicy's order.
  const storage::db::TrimPolicy trim{policy.keep_recent_days, policy.keep_min_count,
                                     policy.count_by_published_at, policy.use_recent_days,
                                     policy.use_min_count};
  // A named job handed over by move: with g++ 12 a capturing lambda that is
  // a temporary inside a co_await expression was released twice here. The
  // store outlives the wait (the caller holds it).
  storage::db::LocalStore* db = store.get();
  auto job = [db, trim]() -> MaintenanceOutcome { return storage::db::trim_archived_threads(*db, trim); };
  auto outcome = co_await run_blocking(std::move(job));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  // Only the first part of the outcome, the number of deleted threads, is returned.
  co_return outcome->first;
}

std::optional<bool> search_index_writable_step() {
  return storage::index::search_index_writable();
}

}  // namespace orvel::core
