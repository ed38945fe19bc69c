#include "core/src/handlers/storage.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "common/src/util/app_dir.h"
#include "core/src/config/settings.h"
#include "core/src/handlers/converters.h"
#include "core/src/handlers/errors.h"
#include "core/src/runtime/run_blocking.h"
#include "core/src/runtime/tracked.h"
#include "core/src/storage/db/maintenance.h"
#include "core/src/storage/db/stats.h"
#include "core/src/storage/index/search_index.h"

namespace orvel::core::handlers {

namespace {

namespace db = storage::db;

// What the store gives of the statistics, read in one blocking job.
struct StoreFigures {
  // When the count fails, the read stops early and the handler turns the error into a status.
  base::Result<db::StoredRowCounts> counts;
  StorageFigures figures;
};

StoreFigures read_store_figures(db::LocalStore& store) {
  // Counts start as a success holding zeros, so they are replaced only by what count_stored_rows
  // returns.
  StoreFigures out{db::StoredRowCounts{}, {}};
  StorageFigures& f = out.figures;
  auto app_dir = common::get_app_dir();
  const base::Result<std::filesystem::path> dir =
      app_dir ? base::Result<std::filesystem::path>(*app_dir) : std::unexpected(std::move(app_dir.error()));
  // An unknown directory or a failed size read gives a size of 0 rather than an error.
  f.database_size = db::database_file_size(dir).value_or(0);
  f.page_size = db::query_pragma_value(store, "PRAGMA page_size;");
  f.page_count = db::query_pragma_value(store, "PRAGMA page_count;");
  f.freelist_count = db::query_pragma_value(store, "PRAGMA freelist_count;");
  out.counts = db::count_stored_rows(store);
  // After a failed count the archive times are not read, because the handler discards these
  // figures anyway.
  if (!out.counts) return out;
  // When the time span cannot be read, the oldest and newest times keep their defaults.
  if (auto times = db::archive_time_span(store)) {
    f.oldest_cached_at = std::move(times->oldest);
    f.newest_cached_at = std::move(times->newest);
  }
  return out;
}

// Starts `job` as a tracked blocking job that owns the guard; the guard
// reports the outcome (or the job's loss) and clears the running flag.
template <typename Job>
void start_maintenance_job(MaintenanceGuard guard, std::shared_ptr<db::LocalStore> store, Job job) {
  // The lambda owns the guard, the store and the job. mutable keeps those captures non-const when
  // they are handed to run_maintenance.
  auto run = [guard = std::move(guard), store = std::move(store), job = std::move(job)]() mutable {
    run_maintenance(guard, [&] { return job(*store); });
  };
  // The work is a by-value parameter of a captureless coroutine, so it lives in the coroutine
  // frame. It is not tied to the local `run`, which ends when this function returns.
  spawn_tracked([](decltype(run) work) -> asio::awaitable<void> {
    co_await run_blocking(std::move(work));
  }(std::move(run)));
}

}  // namespace

asio::awaitable<rpc::Reply<v1::StorageStatsResponse>> get_storage_stats(HandlerContext context, v1::EmptyRequest) {
  auto read = [store = context.store] { return read_store_figures(*store); };
  StoreFigures read_out = co_await run_blocking(std::move(read));
  // Only a failed row count becomes a status; every other figure falls back to what was read or to
  // 0.
  if (!read_out.counts) co_return std::unexpected(status_from_error(read_out.counts.error(), "获取存储统计失败"));
  StorageFigures& f = read_out.figures;
  const db::StoredRowCounts& c = *read_out.counts;
  f.thread_count = c.threads;
  f.reply_count = c.replies;
  f.my_post_count = c.my_posts;
  f.my_thread_count = c.my_threads;
  f.my_reply_count = c.my_replies;
  f.favorite_count = c.favorites;
  f.blocked_thread_count = c.blocked_threads;
  f.tip_count = c.tips;
  // With no loaded index, or a failed count, the index document count is 0.
  f.index_document_count = storage::index::search_index_doc_count(storage::index::load_search_index()).value_or(0);
  // The index size is filled in only when an index path is known; otherwise it keeps its default.
  if (auto dir = search_index_path()) {
    f.index_size = co_await storage::index::spawn_index_dir_size(std::move(*dir));
  }
  co_return storage_stats_response(f);
}

asio::awaitable<rpc::Reply<v1::SuccessResponse>> clear_cache(HandlerContext context, v1::ClearCacheRequest request) {
  // The mode is checked before the guard is taken, so an unknown mode neither starts a job nor
  // blocks one.
  if (!db::clear_mode_from(request.mode())) {
    co_return std::unexpected(
        rpc::RpcStatus{rpc::code::kInvalidArgument, fmt::format("未知的清理模式: {}", request.mode()), {}});
  }
  v1::SuccessResponse out;
  auto guard = try_start_maintenance();
  // When another job holds the guard, success stays false and nothing is started.
  if (!guard) co_return out;
  start_maintenance_job(std::move(*guard), context.store,
                        [mode = request.mode(), forum_id = request.forum_id(), user_hash = request.user_hash(),
                         keep = request.keep_favorites()](db::LocalStore& store) {
                          return db::clear_archived_threads(store, mode, forum_id, user_hash, keep);
                        });
  // true means only that the job was started; its outcome is read later through the maintenance
  // status.
  out.set_success(true);
  co_return out;
}

asio::awaitable<rpc::Reply<v1::SuccessResponse>> trim_storage(HandlerContext context, v1::TrimStorageRequest request) {
  v1::SuccessResponse out;
  auto guard = try_start_maintenance();
  if (!guard) co_return out;
  db::TrimPolicy policy;
  policy.keep_recent_days = request.keep_recent_days();
  policy.keep_min_count = request.keep_min_count();
  policy.count_by_published_at = request.count_by_published_at();
  policy.use_recent_days = request.use_recent_days();
  policy.use_min_count = request.use_min_count();
  start_maintenance_job(std::move(*guard), context.store,
                        [policy](db::LocalStore& store) { return db::trim_archived_threads(store, policy); });
  out.set_success(true);
  co_return out;
}

asio::awaitable<rpc::Reply<v1::MaintenanceStatusResponse>> get_storage_maintenance_status(HandlerContext,
                                                                                         v1::EmptyRequest) {
  const auto [running, last] = maintenance_status();
  // last may be empty, in which case null is passed to mean that no job has ended.
  co_return maintenance_status_response(running, last.get());
}

}  // namespace orvel::core::handlers
