// Saving, checking, listing and clearing favourites (table favorites) and
// blocked threads (table blocked_threads). The two lists have the same
// columns and the same operations; only their tables and the texts of
// their failures differ. Every call blocks: run it on the blocking pool.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/src/models/db/models.h"
#include "core/src/storage/db/store.h"

namespace orvel::core::storage::db {

// The failure texts of one list. Kind 0: favourites, kind 1: blocked threads.
struct MarkTexts {
  std::string_view save;          // a failed save, as the caller reports it
  std::string_view write;         // the failed write statement
  std::string_view remove;        // a failed removal
  std::string_view status;        // a failed status or check query
  std::string_view list_query;    // the failed read of the list
  std::string_view list;          // a failed list, as the caller reports it
  std::string_view clear;         // a failed clear, as the caller reports it
  bool clear_has_inner = false;   // whether the clear's own failure carries `clear` too
};
template <models::db::MarkKind Kind>
constexpr MarkTexts kMarkTexts = Kind == models::db::MarkKind::Favorite
    ? MarkTexts{"保存星标失败", "写入星标记录失败", "取消星标失败", "查询星标状态失败", "查询星标列表失败",
                "读取星标列表失败", "删除星标记录失败", false}
    : MarkTexts{"保存屏蔽失败", "写入屏蔽记录失败", "取消屏蔽失败", "查询屏蔽状态失败", "查询屏蔽列表失败",
                "读取屏蔽列表失败", "清空屏蔽列表失败", true};

// Inserts the entry, or refreshes every field of a stored one except
// cached_at, which keeps the time of the first save. One statement, so two
// saves of one thread at once never collide.
template <models::db::MarkKind Kind>
base::Status save_thread_mark(LocalStore& store, const models::db::ThreadMark<Kind>& entry);

// Removes the thread's entry; a thread without one is not an error.
template <models::db::MarkKind Kind>
base::Status remove_thread_mark(LocalStore& store, std::int32_t thread_id);

// Whether the thread has an entry.
template <models::db::MarkKind Kind>
base::Result<bool> has_thread_mark(LocalStore& store, std::int32_t thread_id);

// The asked threads that have an entry, each once, in no fixed order. Every
// id is a bound value; long lists are asked in chunks that stay below
// SQLite's limit on bound values.
template <models::db::MarkKind Kind>
base::Result<std::vector<std::int32_t>> check_thread_marks(LocalStore& store, std::span<const std::int32_t> ids);
inline constexpr std::size_t kCheckChunk = 500;

// Every entry, newest first (cached_at compared byte for byte; equal times
// keep the database's order).
template <models::db::MarkKind Kind>
base::Result<std::vector<models::db::ThreadMark<Kind>>> list_thread_marks_newest_first(LocalStore& store);

// Empties the list; the number of entries removed. A list already empty is
// not written to. A failed count fails the clear (nothing is deleted).
template <models::db::MarkKind Kind>
base::Result<std::uint64_t> clear_thread_marks(LocalStore& store);

// The number of entries.
template <models::db::MarkKind Kind>
base::Result<std::uint64_t> count_thread_marks(LocalStore& store);

}  // namespace orvel::core::storage::db
