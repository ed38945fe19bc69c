// The browsing history: where the user last was in an archived thread,
// kept in the thread's row (last_viewed_at, last_viewed_page,
// last_viewed_reply_id). Every call blocks: run it on the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/src/models/db/models.h"
#include "core/src/storage/db/store.h"

namespace orvel::core::storage::db {

// A position to record: the page (raised to 1 when below 1) and the reply
// at the top of the screen: a number, 0 to forget the stored one, nothing
// to keep it.
struct ViewPosition {
  std::int32_t page = 1;
  std::optional<std::int32_t> top_reply_id;
  std::string viewed_at;  // the time text to store
};

// Records the position under the thread's archive stripe when the thread
// is archived; whether it was. Failures carry "查询串失败" (the read) or
// "更新浏览历史失败" (the write).
base::Result<bool> touch_thread_view(LocalStore& store, std::int32_t thread_id, const ViewPosition& position);

// The viewed threads, most recently viewed first, at most `limit` of them
// ("查询浏览历史失败" on failure).
inline constexpr std::uint64_t kHistoryLimit = 2000;
base::Result<std::vector<models::db::Thread>> list_viewed_threads(LocalStore& store,
                                                                  std::uint64_t limit = kHistoryLimit);

// Forgets every recorded position (time and page; the reply id stays) in
// one statement; the number of threads that had one ("清空浏览历史失败" on
// failure). Nothing is written when none had.
base::Result<std::uint64_t> clear_view_history(LocalStore& store);

}  // namespace orvel::core::storage::db
