/*
 * Implements favourites and blocked threads as one set of templates over MarkKind, with each
 * public method fixing the kind and forwarding to them. Every store access runs off the coroutine
 * through run_blocking, with the store pointer captured by value. Failures become statuses under
 * the kind's own context texts. Saving fills the mark from thread metadata looked up with the
 * request's fields, stamps the save time and writes it. Listing loads every mark newest first and
 * slices the requested page in memory, so the total is the full count.
 */
#include "core/src/handlers/favorites.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/src/handlers/converters.h"
#include "core/src/handlers/errors.h"
#include "core/src/runtime/run_blocking.h"
#include "core/src/storage/db/favorite.h"
#include "core/src/storage/db/thread_marks.h"

namespace orvel::core::handlers {

namespace {

namespace db = storage::db;
using models::db::MarkKind;
using models::db::ThreadMark;

// The kind's context strings, e.g. texts<MarkKind::Blocked>.remove for a failed removal.
template <MarkKind Kind>
constexpr const db::MarkTexts& texts = db::kMarkTexts<Kind>;

// When on is false the mark is removed and the answer is success with state false; when on is true
// it is saved and the state is true.
template <MarkKind Kind, typename Request>
asio::awaitable<rpc::Reply<v1::FlagPairResponse>> set_mark(HandlerContext context, Request request, bool on) {
  const std::int32_t thread_id = request.thread_id();
  if (!on) {
    auto remove = [store = context.store, thread_id] { return db::remove_thread_mark<Kind>(*store, thread_id); };
    auto removed = co_await run_blocking(std::move(remove));
    if (!removed) co_return std::unexpected(status_from_error(removed.error(), texts<Kind>.remove));
    v1::FlagPairResponse out;
    out.set_success(true);
    out.set_state(false);
    co_return out;
  }
  // The request moves into the blocking task, which is why thread_id was read beforehand; the
  // entry's forum, name, hash and title come from what lookup_thread_meta returns for the
  // request's values.
  auto save = [store = context.store, request = std::move(request), thread_id] {
    db::ThreadMeta meta = db::lookup_thread_meta(*store, thread_id, request.forum_id(), request.title(),
                                                 request.user_hash(), request.name());
    ThreadMark<Kind> entry;
    entry.thread_id = thread_id;
    entry.forum_id = meta.forum_id;
    entry.forum_name = std::move(meta.forum_name);
    entry.user_hash = std::move(meta.user_hash);
    entry.name = std::move(meta.name);
    entry.title = std::move(meta.title);
    entry.note = request.note();
    // Each save stamps the current time, which favorite_item_of later shows as created_at.
    entry.cached_at = utc_now_text();
    return db::save_thread_mark<Kind>(*store, entry);
  };
  auto saved = co_await run_blocking(std::move(save));
  if (!saved) co_return std::unexpected(status_from_error(saved.error(), texts<Kind>.save));
  v1::FlagPairResponse out;
  out.set_success(true);
  out.set_state(true);
  co_return out;
}

template <MarkKind Kind>
asio::awaitable<rpc::Reply<v1::SuccessResponse>> mark_status(HandlerContext context, std::int32_t thread_id) {
  auto ask = [store = context.store, thread_id] { return db::has_thread_mark<Kind>(*store, thread_id); };
  auto found = co_await run_blocking(std::move(ask));
  if (!found) co_return std::unexpected(status_from_error(found.error(), texts<Kind>.status));
  v1::SuccessResponse out;
  out.set_success(*found);
  co_return out;
}

template <MarkKind Kind, typename Request>
asio::awaitable<rpc::Reply<v1::CheckResponse>> check_marks(HandlerContext context, Request request) {
  v1::CheckResponse out;
  // An empty id list returns an empty answer without touching the store.
  if (request.thread_ids().empty()) co_return out;
  auto check = [store = context.store, request = std::move(request)] {
    // The repeated field's buffer is passed as a span; it stays valid because the request lives
    // inside the lambda for the whole call.
    return db::check_thread_marks<Kind>(*store, {request.thread_ids().data(),
                                                static_cast<std::size_t>(request.thread_ids().size())});
  };
  auto found = co_await run_blocking(std::move(check));
  if (!found) co_return std::unexpected(status_from_error(found.error(), texts<Kind>.status));
  out.mutable_thread_ids()->Add(found->begin(), found->end());
  co_return out;
}

template <MarkKind Kind>
asio::awaitable<rpc::Reply<std::pair<std::vector<v1::FavoriteItem>, std::int64_t>>> list_marks(
    HandlerContext context, ListPage paging) {
  auto load = [store = context.store] { return db::list_thread_marks_newest_first<Kind>(*store); };
  auto rows = co_await run_blocking(std::move(load));
  if (!rows) co_return std::unexpected(status_from_error(rows.error(), texts<Kind>.list));
  // total counts every stored mark, not only the rows on this page.
  const auto total = static_cast<std::int64_t>(rows->size());
  std::vector<v1::FavoriteItem> items;
  // An offset at or past the end gives an empty page that still carries the real total. For
  // example, with 45 marks, limit 20 and page 3, the offset is 40 and end is min(45, 60) = 45, so
  // rows 40 to 44 are returned.
  if (paging.offset < total) {
    const std::int64_t end = std::min(total, paging.offset + paging.limit);
    items.reserve(static_cast<std::size_t>(end - paging.offset));
    // Rows are moved out because the loaded vector is dropped afterwards.
    for (std::int64_t i = paging.offset; i < end; ++i) items.push_back(favorite_item_of(std::move((*rows)[i])));
  }
  co_return std::pair{std::move(items), total};
}

template <MarkKind Kind>
asio::awaitable<rpc::Reply<v1::ClearResponse>> clear_marks(HandlerContext context) {
  auto clear = [store = context.store] { return db::clear_thread_marks<Kind>(*store); };
  auto removed = co_await run_blocking(std::move(clear));
  if (!removed) co_return std::unexpected(status_from_error(removed.error(), texts<Kind>.clear));
  v1::ClearResponse out;
  out.set_success(true);
  // The store's 64-bit count of deleted rows is sent as its low 32 bits.
  out.set_deleted_count(low_32_bits(*removed));
  co_return out;
}

}  // namespace

// A limit of 0 or below becomes 20, and any page below 2 counts as the first. The page is widened
// to 64 bits before the subtraction and the product, e.g. page 3 with limit 20 gives offset 40.
ListPage list_page(std::int32_t page, std::int32_t limit) {
  ListPage out;
  out.limit = limit > 0 ? limit : 20;
  out.offset = out.limit * (page > 1 ? std::int64_t{page} - 1 : 0);
  return out;
}

asio::awaitable<rpc::Reply<v1::FlagPairResponse>> set_favorite(HandlerContext context, v1::SetFavoriteRequest request) {
  // Read before the request is moved into set_mark.
  const bool on = request.favorite();
  co_return co_await set_mark<MarkKind::Favorite>(std::move(context), std::move(request), on);
}

asio::awaitable<rpc::Reply<v1::SuccessResponse>> get_favorite_status(HandlerContext context,
                                                                     v1::GetFavoriteStatusRequest request) {
  co_return co_await mark_status<MarkKind::Favorite>(std::move(context), request.thread_id());
}

asio::awaitable<rpc::Reply<v1::CheckResponse>> check_favorites(HandlerContext context,
                                                               v1::CheckFavoritesRequest request) {
  co_return co_await check_marks<MarkKind::Favorite>(std::move(context), std::move(request));
}

asio::awaitable<rpc::Reply<v1::FavoritesResponse>> list_favorites(HandlerContext context,
                                                                  v1::ListFavoritesRequest request) {
  // paging.limit also goes into the response, so its page count matches the slice.
  const ListPage paging = list_page(request.page(), request.limit());
  auto page = co_await list_marks<MarkKind::Favorite>(std::move(context), paging);
  if (!page) co_return std::unexpected(std::move(page.error()));
  co_return favorites_response(std::move(page->first), page->second, paging.limit);
}

asio::awaitable<rpc::Reply<v1::ClearResponse>> clear_favorites(HandlerContext context, v1::EmptyRequest) {
  co_return co_await clear_marks<MarkKind::Favorite>(std::move(context));
}

asio::awaitable<rpc::Reply<v1::FlagPairResponse>> set_blocked_thread(HandlerContext context,
                                                                     v1::SetBlockedThreadRequest request) {
  const bool on = request.blocked();
  co_return co_await set_mark<MarkKind::Blocked>(std::move(context), std::move(request), on);
}

asio::awaitable<rpc::Reply<v1::SuccessResponse>> get_blocked_thread_status(HandlerContext context,
                                                                           v1::GetBlockedThreadStatusRequest request) {
  co_return co_await mark_status<MarkKind::Blocked>(std::move(context), request.thread_id());
}

asio::awaitable<rpc::Reply<v1::CheckResponse>> check_blocked_threads(HandlerContext context,
                                                                     v1::CheckBlockedThreadsRequest request) {
  co_return co_await check_marks<MarkKind::Blocked>(std::move(context), std::move(request));
}

asio::awaitable<rpc::Reply<v1::BlockedThreadsResponse>> list_blocked_threads(HandlerContext context,
                                                                             v1::ListBlockedThreadsRequest request) {
  const ListPage paging = list_page(request.page(), request.limit());
  auto page = co_await list_marks<MarkKind::Blocked>(std::move(context), paging);
  if (!page) co_return std::unexpected(std::move(page.error()));
  co_return blocked_threads_response(std::move(page->first), page->second, paging.limit);
}

asio::awaitable<rpc::Reply<v1::ClearResponse>> clear_blocked_threads(HandlerContext context, v1::EmptyRequest) {
  co_return co_await clear_marks<MarkKind::Blocked>(std::move(context));
}

}  // namespace orvel::core::handlers
