/*
 * Stores and reads notice rows keyed by date through the typed statement helpers, and wraps each
 * failure in a context text. archive_notice looks the date up first. It then either rewrites the
 * content and enable columns of the row it found, or inserts a fresh row that is not dismissed and
 * is stamped with the current store time. get_notice takes the greatest date through a descending
 * order limited to one row, and notice_by_date filters on the date. set_notice_dismissed writes
 * the single dismissed column of a row the caller already holds.
 */
#include "core/src/storage/db/notice.h"

#include <chrono>

#include "core/src/models/db/store_time.h"

namespace orvel::core::storage::db {

using models::db::Notice;
using sql::exec_insert;
using sql::exec_query;
using sql::exec_update;
using sql::Executor;
using sql::Order;
using sql::path;
using sql::path_eq_i64;
using sql::UpdateStatement;

base::Status archive_notice(Executor& db, std::int64_t date, std::string content, bool enable) {
  auto stored =
      exec_query(db, Notice::all_statement().filter(path_eq_i64(path<&Notice::date>(), date)));
  // A failed lookup counts as "not stored": the insert below then fails on
  // the key if the date was there after all.
  if (stored && !stored->empty()) {
    // When the lookup returns more than one row for the date, the last one returned is the one
    // updated.
    Notice& row = stored->back();
    UpdateStatement<Notice> update(row);
    // Only content and enable are assigned, so the row's dismissed flag and cached_at keep their
    // stored values.
    update.set<&Notice::content>(std::move(content)).set<&Notice::enable>(enable);
    return base::with_context(exec_update(db, std::move(update)), "更新公告失败");
  }
  auto insert = Notice::create_statement();
  insert.date(date).content(std::move(content)).enable(enable).dismissed(false);
  // cached_at is written only here, on the insert path, so an updated notice keeps the time it was
  // first cached.
  insert.cached_at(models::db::format_store_time(std::chrono::system_clock::now()));
  auto created = exec_insert<Notice>(db, std::move(insert));
  if (!created) return std::unexpected(std::move(created.error()).context("写入公告失败"));
  return {};
}

base::Result<std::optional<Notice>> get_notice(Executor& db) {
  auto newest = Notice::all_statement();
  newest.order_by(path<&Notice::date>(), Order::kDesc).limit(1);
  auto rows = exec_query(db, std::move(newest));
  if (!rows) return std::unexpected(std::move(rows.error()).context("查询公告失败"));
  // An empty table is not an error: it gives an empty optional.
  if (rows->empty()) return std::optional<Notice>();
  return std::optional<Notice>(std::move(rows->front()));
}

base::Result<std::optional<Notice>> notice_by_date(Executor& db, std::int64_t date) {
  auto rows = exec_query(db, Notice::all_statement().filter(path_eq_i64(path<&Notice::date>(), date)));
  if (!rows) return std::unexpected(std::move(rows.error()).context("查询公告失败"));
  if (rows->empty()) return std::optional<Notice>();
  return std::optional<Notice>(std::move(rows->back()));
}

base::Status set_notice_dismissed(Executor& db, Notice row, bool dismissed) {
  UpdateStatement<Notice> update(row);
  update.set<&Notice::dismissed>(dismissed);
  return base::with_context(exec_update(db, std::move(update)), "更新公告「不再弹出」状态失败");
}

}  // namespace orvel::core::storage::db
