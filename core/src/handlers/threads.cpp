/*
 * Answers thread-page requests from the local archive when it can and from the forum otherwise.
 * get_thread_detail first runs read_archive on the blocking pool. That read yields a page only
 * when the head row is fresh and recent and the page holds as many replies as
 * expected_archived_replies demands. Such an answer also starts detection and, for an unindexed
 * head, the index self-heal. Otherwise the memory-cache entry is dropped and the page is fetched.
 * It is then checked against the page its first reply is stored on, and only if that check passes
 * is it archived and scanned in the background. The po-only and reference methods go straight to
 * their cached fetchers.
 */
#include "core/src/handlers/threads.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.h"
#include "core/src/api/thread.h"
#include "core/src/handlers/converters.h"
#include "core/src/handlers/errors.h"
#include "core/src/handlers/forums.h"
#include "core/src/handlers/tasks.h"
#include "core/src/models/db/store_time.h"
#include "core/src/runtime/run_blocking.h"
#include "core/src/storage/db/thread.h"
#include "core/src/storage/memory/caches.h"

namespace orvel::core::handlers {

namespace {

namespace wire = models::api;
namespace db = storage::db;
namespace memory = storage::memory;

// What the archive holds for one page of a thread, when it may answer.
struct ArchivedAnswer {
  models::db::Thread head;
  std::vector<models::db::Reply> replies;
};

// Reads the archive; nothing when the page must be fetched. A failing read
// is logged and counts as nothing.
std::optional<ArchivedAnswer> read_archive(db::LocalStore& store, std::int32_t thread_id, std::int32_t page) {
  auto head = db::load_archived_thread(store, thread_id);
  if (!head) {
    base::log_warn(kThreadLogTarget, "读取本地 SQLite 仓储数据失败", {{"error", head.error().report()}});
    return std::nullopt;
  }
  // An empty inner optional means no archived row for the thread; like a stale row, it sends the
  // request to the forum.
  if (!*head || !archive_is_recent(**head, std::chrono::system_clock::now())) return std::nullopt;
  auto replies = db::load_archived_replies(store, thread_id, page);
  if (!replies) {
    base::log_warn(kThreadLogTarget, "读取本地 SQLite 仓储数据失败", {{"error", replies.error().report()}});
    return std::nullopt;
  }
  // With reply_count 40 and page 3, the page needs 40 % 19 = 2 stored replies, so finding just 1
  // means the archive holds part of the page and the forum is asked.
  if (static_cast<std::int64_t>(replies->size()) < expected_archived_replies((*head)->reply_count, page)) {
    return std::nullopt;
  }
  return ArchivedAnswer{std::move(**head), std::move(*replies)};
}

// The archived page as the forum's records, for the detection tasks.
wire::Thread archived_posts(const ArchivedAnswer& answer) {
  wire::Thread thread = db::thread_row_to_forum_thread(answer.head);
  for (const auto& row : answer.replies) {
    wire::Post reply;
    // Only the BasePost part of each reply is filled from the row; the remaining wire::Post
    // members keep their defaults.
    static_cast<wire::BasePost&>(reply) = db::reply_row_to_base_post(row);
    thread.replies.push_back(std::move(reply));
  }
  return thread;
}

}  // namespace

std::int64_t expected_archived_replies(std::uint32_t reply_count, std::int32_t page) {
  const std::int64_t t = reply_count;
  // Ceiling division: 20 replies make 2 pages, so page 1 needs 19 and page 2 needs 20 % 19 = 1.
  // The max with 1 makes page 1 of a reply-less thread the last page, which then needs 0.
  const std::int64_t pages = (t + kRepliesPerPage - 1) / kRepliesPerPage;
  if (page < std::max<std::int64_t>(pages, 1)) return kRepliesPerPage;
  if (t % kRepliesPerPage != 0) return t % kRepliesPerPage;
  return t > 0 ? kRepliesPerPage : 0;
}

bool archive_is_recent(const models::db::Thread& row, std::chrono::system_clock::time_point now) {
  if (!row.fresh) return false;
  const auto cached = models::db::parse_store_time(row.cached_at);
  return now - cached <= kArchiveFreshness;
}

asio::awaitable<rpc::Reply<v1::ThreadDetailResponse>> get_thread_detail(HandlerContext context,
                                                                        v1::GetThreadDetailRequest request) {
  const std::int32_t thread_id = request.thread_id();
  const std::int32_t page = request.page();

  // Captured by value because the lambda runs on the blocking pool, outside this coroutine's
  // frame.
  auto read = [store = context.store, thread_id, page] { return read_archive(*store, thread_id, page); };
  auto archived = co_await run_blocking(std::move(read));
  if (archived) {
    // Both tasks read the archived rows, so they start before the response below takes those rows
    // by move.
    if (!archived->head.indexed) start_index_self_heal(context, archived->head);
    start_page_detection(context, archived_posts(*archived), page);
    co_return archived_thread_detail_response(std::move(archived->head), std::move(archived->replies));
  }

  // The archive would not do: the page is asked of the forum, not of the
  // memory cache, which may hold the same stale page.
  memory::MemoryStore::invalidate(memory::MemoryStore::kThreadPage, thread_id, 0, 0, page, "");
  auto fetched = co_await api::fetch_thread_page_cached(thread_id, page, /*po_only=*/false);
  if (!fetched) co_return std::unexpected(status_from_error(fetched.error(), kApiContext));
  // Held in a shared_ptr so the lookup and both background tasks share the one fetched page.
  auto fetched_page = std::make_shared<const wire::ThreadPage>(std::move(*fetched));

  // A page whose first reply is archived on another page repeats that page.
  auto lookup = [store = context.store, fetched_page] {
    return db::stored_first_reply_page(*store, fetched_page->thread);
  };
  auto stored = co_await run_blocking(std::move(lookup));
  // Only a successful lookup that found a different page replays; a failed or empty lookup falls
  // through to archiving. For a stored page 2 and a request for page 5, the answer is the fetched
  // page with the notice naming page 2 and max_page 2, and nothing is archived or scanned.
  if (stored && *stored && static_cast<std::int64_t>(**stored) != page) {
    // Clamped before narrowing so a stored page above INT32_MAX cannot turn negative.
    const auto source = static_cast<std::int32_t>(std::min<std::uint32_t>(**stored, INT32_MAX));
    v1::ThreadDetailResponse response = thread_detail_response(*fetched_page);
    response.set_notice(log_page_replay(source, /*guest=*/true));
    response.set_max_page(source);
    co_return response;
  }

  start_thread_archive(context, fetched_page, thread_id, page, request.preview());
  start_page_detection(context, fetched_page->thread, page);
  co_return thread_detail_response(*fetched_page);
}

asio::awaitable<rpc::Reply<v1::ThreadDetailResponse>> get_thread_detail_po_only(
    HandlerContext, v1::GetThreadDetailPoOnlyRequest request) {
  // The po-only view skips the archive, the replay check and the background tasks entirely.
  auto fetched = co_await api::fetch_thread_page_cached(request.thread_id(), request.page(), /*po_only=*/true);
  if (!fetched) co_return std::unexpected(status_from_error(fetched.error(), kApiContext));
  co_return thread_detail_response(*fetched);
}

asio::awaitable<rpc::Reply<v1::ReferenceResponse>> get_reference(HandlerContext, v1::GetReferenceRequest request) {
  auto fetched = co_await api::fetch_reference(request.thread_id());
  if (!fetched) co_return std::unexpected(status_from_error(fetched.error(), kApiContext));
  co_return reference_response(*fetched);
}

}  // namespace orvel::core::handlers
