// Notices: one stored row per notice date, so that silencing a notice
// survives refetching it and restarting. Tips are plain Tip rows written
// and read through the typed statements by their callers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "core/src/models/db/models.h"
#include "core/src/sql/pool.h"

namespace orvel::core::storage::db {

// Stores a fetched notice: a known date gets the new content and enable
// flag and keeps its dismissed flag and cached_at; a new date gets a new
// row, not dismissed, cached now.
base::Status archive_notice(sql::Executor& db, std::int64_t date, std::string content, bool enable);

// The stored notice with the greatest date; none when there is none.
base::Result<std::optional<models::db::Notice>> get_notice(sql::Executor& db);

// The stored notice of that date; none when there is none.
base::Result<std::optional<models::db::Notice>> notice_by_date(sql::Executor& db, std::int64_t date);

// Sets the dismissed flag of the stored notice of that date (only that
// column); error context "更新公告「不再弹出」状态失败".
base::Status set_notice_dismissed(sql::Executor& db, models::db::Notice row, bool dismissed);

}  // namespace orvel::core::storage::db
