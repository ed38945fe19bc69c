// The thread archive: every fetched thread page and thread list is copied
// into the tables threads and replies, so that what was browsed can be
// reread, searched and trimmed without the network.
//
// Every call blocks (run it on the blocking pool). Failures come back with
// the database's error, under the context text of the failing step where
// there is one. The search index is never touched inside a transaction or
// a lock: the writers start its tasks (search_tasks.h) once their rows are
// committed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "core/src/models/api/models.h"
#include "core/src/models/db/models.h"
#include "core/src/models/db/store_time.h"
#include "core/src/storage/db/store.h"

namespace orvel::core::storage::db {

// ---- the archive locks ----

// Archiving one thread page (and the viewing-history update of a thread)
// holds the thread's stripe for its whole read-compare-write, so that two
// archives of one thread never interleave. The locks guard no data of their
// own. They are plain mutexes: take them only on the blocking pool, never
// across a suspension of a coroutine.
inline constexpr std::size_t kThreadArchiveStripes = 16;
extern std::array<std::mutex, kThreadArchiveStripes> THREAD_ARCHIVE_LOCKS;

// |thread_id| & 15, with |INT32_MIN| taken as INT32_MIN itself (stripe 0);
// never overflows.
std::size_t thread_archive_stripe(std::int32_t thread_id);
std::mutex& thread_archive_lock(std::int32_t thread_id);

// ---- archive and list sync ----

// A forum thread page holds this many replies.
inline constexpr std::uint64_t kListRepliesPerPage = 19;

// The page of the i-th (from 0) of the `shown` last replies that a list
// entry with `reply_count` replies shows: (i + max(reply_count - shown, 0))
// / 19 + 1.
std::uint32_t list_reply_page(std::uint32_t reply_count, std::size_t shown, std::size_t i);

// The page number under which the page's first reply is archived with the
// page's thread; nothing for a page without replies or a first reply not
// archived (or archived with another thread).
base::Result<std::optional<std::uint32_t>> stored_first_reply_page(LocalStore& store,
                                                                   const models::api::Thread& page);

// True when the page's first reply is archived under another page number
// (the forum answered a later page with an earlier one). False for a page
// without replies.
base::Result<bool> is_replayed_page(LocalStore& store, const models::api::Thread& page,
                                    std::uint32_t page_num);

// ---- reading the archive ----

// The archived head row of the thread; nothing when it is not archived.
base::Result<std::optional<models::db::Thread>> load_archived_thread(LocalStore& store, std::int32_t thread_id);

// The replies archived for one page of the thread, in the order of their
// numbers. A page below 0 has none.
base::Result<std::vector<models::db::Reply>> load_archived_replies(LocalStore& store, std::int32_t thread_id,
                                                                   std::int32_t page);

// Stores one fetched page of a thread: its head post and, unless the page
// is replayed, the page's replies (changed ones rewritten, vanished ones
// deleted), in one transaction under the thread's stripe. After the commit
// it starts, in this order, an index task per new or changed head or reply
// (head first, then replies in page order) and a document deletion per
// vanished reply. A failure leaves the database and the index as they were.
// `thread_id` selects the lock and the rows; the head post's id is what an
// insert writes (callers pass the same number).
base::Status archive_thread_detail(LocalStore& store, const models::api::Thread& page,
                                   std::int32_t thread_id, std::uint32_t page_num, bool fresh);

// Stores the entries of one forum or timeline list page, with the replies
// each shows. No transaction and no lock: every statement stands alone, and
// what was written before a failure stays.
base::Status sync_forum_threads(LocalStore& store, std::span<const models::api::Thread> entries);

// Marks the archived thread as no longer fresh (when it is archived) and
// drops its cached pages.
base::Status mark_thread_stale(LocalStore& store, std::int32_t thread_id);

// Deletes the threads with all their replies in one transaction, in chunks
// of at most 500 numbers, then starts one document deletion per number.
// The result is the number of numbers given, whether or not each had a row.
inline constexpr std::size_t kDeleteChunk = 500;
base::Result<std::uint64_t> delete_threads_batch(LocalStore& store,
                                                 std::span<const std::int32_t> thread_ids);

// Drops every cached page of the thread, in both views.
void invalidate_thread_pages(std::int32_t thread_id);

// ---- rows back into forum records ----

// The head post without replies; placeholders restored, the time read back.
models::api::Thread thread_row_to_forum_thread(models::db::Thread row);
models::api::BasePost reply_row_to_base_post(models::db::Reply row);

// A forum time as a store instant, saturated to the instants that the
// store's clock can hold.
models::db::StoreInstant post_instant(const models::api::Timestamp& t);

}  // namespace orvel::core::storage::db
