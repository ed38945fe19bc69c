/*
 * Serves the viewing-history methods: recording where a thread was read, reading one thread's
 * history, listing all history a page at a time, and clearing it. Every store call runs on the
 * blocking pool through a named lambda that captures the store pointer. Recording may first
 * archive the thread from the memory page cache when the store has no row for it. Listing loads
 * every viewed row and cuts the requested page out with history_window.
 */
#include "core/src/handlers/history.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/src/handlers/converters.h"
#include "core/src/handlers/errors.h"
#include "core/src/runtime/run_blocking.h"
#include "core/src/storage/db/history.h"
#include "core/src/storage/db/thread.h"
#include "core/src/storage/memory/caches.h"

namespace orvel::core::handlers {

namespace {

namespace db = storage::db;
namespace memory = storage::memory;

// Records the position; a thread that is not archived but whose page (or
// first page) is cached is archived from the cache first. Only the first
// read and write report failures: the archiving and the second write are
// a best effort.
base::Result<bool> record_view(db::LocalStore& store, std::int32_t thread_id, std::int32_t page,
                               std::optional<std::int32_t> top_reply_id) {
  db::ViewPosition position{page, top_reply_id, utc_now_text()};
  auto recorded = db::touch_thread_view(store, thread_id, position);
  // A false result goes on to the cache fallback below.
  if (!recorded || *recorded) return recorded;
  std::int32_t cached_page = page;
  auto cached = memory::thread_page_cache().get({thread_id, page, false});
  // When the viewed page is not cached, the thread's first page is tried instead.
  if (!cached) {
    cached_page = 1;
    cached = memory::thread_page_cache().get({thread_id, 1, false});
  }
  // With nothing cached, the result is false rather than an error. Otherwise, the page number is
  // raised to at least 1 before the unsigned cast, so a request page of 0 archives as page 1.
  if (!cached) return false;
  (void)db::archive_thread_detail(store, cached->thread, thread_id,
                                  static_cast<std::uint32_t>(std::max(cached_page, 1)), /*fresh=*/true);
  position.viewed_at = utc_now_text();
  auto again = db::touch_thread_view(store, thread_id, position);
  // A failed second write also gives false, not an error.
  return again && *again;
}

}  // namespace

HistoryWindow history_window(std::uint32_t page, std::uint32_t size, std::int64_t total) {
  HistoryWindow w;
  // With no rows, pages is at least 1, so any requested page gives first 0 and end 0, an empty
  // window. The min with total keeps both bounds inside the rows, and a page of 0 is clamped up to
  // 1.
  w.size = size == 0 ? 20 : size;
  const std::int64_t pages = std::max<std::int64_t>(page_count(total, w.size), 1);
  const std::int64_t effective = std::clamp<std::int64_t>(page, 1, pages);
  w.first = std::min(total, w.size * (effective - 1));
  w.end = std::min(total, w.first + w.size);
  return w;
}

asio::awaitable<rpc::Reply<v1::SuccessResponse>> touch_thread_view(HandlerContext context,
                                                                   v1::TouchThreadViewRequest request) {
  const std::int32_t thread_id = request.thread_id();
  const std::int32_t page = request.page();
  const std::optional<std::int32_t> top =
      request.has_top_reply_id() ? std::optional<std::int32_t>(request.top_reply_id()) : std::nullopt;
  auto record = [store = context.store, thread_id, page, top] { return record_view(*store, thread_id, page, top); };
  auto recorded = co_await run_blocking(std::move(record));
  if (!recorded) co_return std::unexpected(status_from_error(recorded.error(), "记录浏览位置失败"));
  v1::SuccessResponse out;
  // success is true whenever record_view gives a value, even false; only an error becomes a
  // status.
  out.set_success(true);
  co_return out;
}

asio::awaitable<rpc::Reply<v1::ThreadHistoryResponse>> get_thread_history(HandlerContext context,
                                                                          v1::GetThreadHistoryRequest request) {
  auto load = [store = context.store, thread_id = request.thread_id()] {
    return base::with_context(db::load_archived_thread(*store, thread_id), "查询串浏览历史失败");
  };
  auto row = co_await run_blocking(std::move(load));
  if (!row) co_return std::unexpected(status_from_error(row.error(), "查询串浏览历史失败"));
  co_return thread_history_response(*row);
}

asio::awaitable<rpc::Reply<v1::HistoryResponse>> list_history(HandlerContext context, v1::ListHistoryRequest request) {
  auto load = [store = context.store] { return db::list_viewed_threads(*store); };
  auto rows = co_await run_blocking(std::move(load));
  if (!rows) co_return std::unexpected(status_from_error(rows.error(), "读取浏览历史失败"));
  const auto total = static_cast<std::int64_t>(rows->size());
  const HistoryWindow w = history_window(request.page(), request.page_size(), total);
  std::vector<v1::HistoryItem> items;
  items.reserve(static_cast<std::size_t>(w.end - w.first));
  // Rows are moved out because the loaded vector is not used after this.
  for (std::int64_t i = w.first; i < w.end; ++i) items.push_back(history_item_of(std::move((*rows)[i])));
  co_return history_response(std::move(items), total, w.size);
}

asio::awaitable<rpc::Reply<v1::ClearResponse>> clear_history(HandlerContext context, v1::EmptyRequest) {
  auto clear = [store = context.store] { return db::clear_view_history(*store); };
  auto cleared = co_await run_blocking(std::move(clear));
  if (!cleared) co_return std::unexpected(status_from_error(cleared.error(), "清空浏览历史失败"));
  v1::ClearResponse out;
  out.set_success(true);
  out.set_deleted_count(low_32_bits(*cleared));
  co_return out;
}

}  // namespace orvel::core::handlers
