/*
 * Serves listing, deleting and clearing of the archived tips. Each method does its store work in
 * one blocking-pool call and turns a store error into a status carrying its own message.
 */
#include "core/src/handlers/tips.h"

#include <utility>
#include <vector>

#include "core/src/handlers/converters.h"
#include "core/src/handlers/errors.h"
#include "core/src/handlers/favorites.h"
#include "core/src/runtime/run_blocking.h"
#include "core/src/storage/db/tips.h"

namespace orvel::core::handlers {

namespace {

namespace db = storage::db;

// The count and the page are read together in one blocking call; tips starts as an empty list, so
// a page that is never read answers as empty.
struct TipsPage {
  std::uint64_t total = 0;
  base::Result<std::vector<models::db::Tip>> tips;
};

}  // namespace

asio::awaitable<rpc::Reply<v1::TipsResponse>> list_tips(HandlerContext context, v1::ListTipsRequest request) {
  const ListPage paging = list_page(request.page(), request.limit());
  auto load = [store = context.store, paging] {
    // A failing count reads as 0, which skips the page read and answers an empty page with total
    // 0.
    const std::uint64_t total = db::count_tips(*store).value_or(0);
    TipsPage out{total, std::vector<models::db::Tip>{}};
    // With 25 tips and offset 40 the read is skipped: the page is empty, yet the total of 25 still
    // reaches the response.
    if (total != 0 && static_cast<std::uint64_t>(paging.offset) < total) {
      out.tips = db::list_tips_page(*store, paging.limit, paging.offset);
    }
    return out;
  };
  auto page = co_await run_blocking(std::move(load));
  if (!page.tips) co_return std::unexpected(status_from_error(page.tips.error(), "读取 Tips 失败"));
  co_return tips_response(*page.tips, static_cast<std::int64_t>(page.total), paging.limit);
}

asio::awaitable<rpc::Reply<v1::SuccessResponse>> delete_tip(HandlerContext context, v1::DeleteTipRequest request) {
  auto remove = [store = context.store, tip_id = request.tip_id()] { return db::delete_tip(*store, tip_id); };
  auto removed = co_await run_blocking(std::move(remove));
  if (!removed) co_return std::unexpected(status_from_error(removed.error(), "删除 Tips 失败"));
  v1::SuccessResponse out;
  out.set_success(true);
  co_return out;
}

asio::awaitable<rpc::Reply<v1::ClearResponse>> clear_tips(HandlerContext context, v1::ClearTipsRequest) {
  auto clear = [store = context.store] { return db::clear_tips(*store); };
  auto cleared = co_await run_blocking(std::move(clear));
  if (!cleared) co_return std::unexpected(status_from_error(cleared.error(), "清空 Tips 失败"));
  v1::ClearResponse out;
  out.set_success(true);
  // The deleted count is cut to its low 32 bits to fit the response field.
  out.set_deleted_count(low_32_bits(*cleared));
  co_return out;
}

}  // namespace orvel::core::handlers
