/*
 * Serves the forum notice. get_tolva_notice fetches the notice and archives it in the local store.
 * It answers with the stored "dismissed" flag and whether the notice is newer than what was stored
 * before. set_notice_dismiss changes that flag on a stored notice, picked by date or defaulting to
 * the newest. Each store access is packed into one lambda handed to run_blocking, which captures
 * the shared store.
 */
#include "core/src/handlers/notices.h"

#include <optional>
#include <utility>

#include "core/src/api/forum.h"
#include "core/src/api/request.h"
#include "core/src/handlers/converters.h"
#include "core/src/handlers/errors.h"
#include "core/src/runtime/run_blocking.h"
#include "core/src/storage/db/notice.h"

namespace orvel::core::handlers {

namespace {

namespace db = storage::db;
namespace wire = models::api;

constexpr std::string_view kDismissContext = "更新公告「不再弹出」状态失败";

// What archiving an enabled notice found and did.
struct Archived {
  // Status of the archive write. When it fails, the dismissed lookup is skipped and dismissed
  // stays false.
  base::Status archived;
  bool is_new = true;
  bool dismissed = false;
};

}  // namespace

asio::awaitable<rpc::Reply<v1::NoticeResponse>> get_tolva_notice(HandlerContext context, v1::EmptyRequest) {
  api::PreparedRequest prepared = api::fetch_tolva_notice();
  auto fetched = co_await api::request_json<wire::TolvaNotice>(std::move(prepared.what), std::move(prepared.request),
                                                              wire::parse_tolva_notice);
  // A failed fetch or parse becomes a status with this context; nothing is archived.
  if (!fetched) co_return std::unexpected(status_from_error(fetched.error(), "获取匿名版公告失败"));
  wire::TolvaNotice notice = std::move(*fetched);
  // A disabled notice is still archived, with its enabled flag false. It is answered as not
  // enabled, not dismissed and not new, without any newness check.
  if (!notice.enable) {
    // A switched-off notice is kept for the record only; a failure to keep
    // it changes nothing the user sees.
    auto keep = [store = context.store, &notice] {
      (void)db::archive_notice(*store, notice.date, notice.content, false);
    };
    co_await run_blocking(std::move(keep));
    co_return notice_response(notice.date, std::move(notice.content), false, false, false);
  }
  auto archive = [store = context.store, &notice] {
    Archived out;
    // Newness is judged against what was stored before this notice.
    auto newest = db::get_notice(*store);
    std::optional<std::int64_t> newest_date;
    if (newest && *newest) newest_date = (*newest)->date;
    // A read error or an empty store both leave newest_date empty, and notice_is_new decides from
    // that.
    out.is_new = notice_is_new(newest_date, notice.date);
    // Archiving comes after the newness check, so the notice being judged is never its own "newest
    // stored" notice.
    out.archived = db::archive_notice(*store, notice.date, notice.content, true);
    if (!out.archived) return out;
    // dismissed is read back from the stored row with this date rather than assumed. A failed or
    // missing read answers false.
    auto row = db::notice_by_date(*store, notice.date);
    out.dismissed = row && *row && (*row)->dismissed;
    return out;
  };
  Archived archived = co_await run_blocking(std::move(archive));
  // Only a failed archive write is an error; a failed dismissed read above is not.
  if (!archived.archived) co_return std::unexpected(status_from_error(archived.archived.error(), "归档公告失败"));
  co_return notice_response(notice.date, std::move(notice.content), true, archived.dismissed, archived.is_new);
}

asio::awaitable<rpc::Reply<v1::NoticeDismissResponse>> set_notice_dismiss(HandlerContext context,
                                                                          v1::SetNoticeDismissRequest request) {
  auto change = [store = context.store, date = request.date(),
                 dismissed = request.dismissed()]() mutable -> base::Result<std::int64_t> {
    // Date 0 means the newest stored notice. With none stored, the answer is 0 and nothing is
    // written; a failed read is an error.
    if (date == 0) {
      auto newest = db::get_notice(*store);
      if (!newest) return std::unexpected(std::move(newest.error()));
      if (!*newest) return 0;
      date = (*newest)->date;
    }
    auto row = db::notice_by_date(*store, date);
    // An unknown date, or a failed read of its row, answers 0 rather than an error.
    if (!row || !*row) return 0;
    // The flag already matches, so no write is made and the date is answered as if it had changed.
    if ((*row)->dismissed == dismissed) return date;
    if (auto set = db::set_notice_dismissed(*store, std::move(**row), dismissed); !set) {
      return std::unexpected(std::move(set.error()));
    }
    return date;
  };
  auto updated = co_await run_blocking(std::move(change));
  if (!updated) co_return std::unexpected(status_from_error(updated.error(), kDismissContext));
  // The answered date is 0 when no row was touched; otherwise it is the notice's date, resolved
  // from the newest notice when the request said 0.
  co_return notice_dismiss_response(*updated);
}

}  // namespace orvel::core::handlers
