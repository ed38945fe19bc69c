// Keeping the post index current: replacing and deleting documents, the
// tasks the store starts after its own commits, and the commit loop.
//
// Ordinary changes are counted in PENDING_INDEX_CHANGES and made searchable
// together by the commit loop, every 500 ms; the user's own posts are
// committed at once. Additions and deletions join the SearchIndex's queue
// in the order they arrive; each caller then waits for the writer lock
// without holding a thread, and whoever holds it applies everything queued
// by then in one step on the blocking pool (a full document queue blocks),
// so a burst of archived posts costs one hand-off, not one per post. A
// caller learns the outcome of its own changes only.
//
// A thread or reply row is marked `indexed` in the store only after the
// commit holding its document succeeded: a process killed before that
// leaves the flag clear, and the next start indexes the row again.
//
// A commit that fails may have lost documents the writer held (a worker
// that could not write its segment drops them): the rows waiting for their
// flags then keep them clear, and once a later commit succeeds the commit
// loop starts a catch-up that indexes every row still unflagged again.
//
// Own posts have no flag. The marker ".my_posts_pending" in the index
// folder stands in: it is written before an own post is handed to the
// index (so before the caller of the store hears of the post) and removed
// once every own post handed on since has been committed. While it is
// there, the next catch-up (at the next start, or after the next
// successful commit) indexes every own post again.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/src/models/db/models.h"
#include "core/src/runtime/tracked.h"
#include "core/src/storage/db/search_tasks.h"
#include "core/src/storage/db/store.h"
#include "core/src/storage/index/post_schema.h"

namespace orvel::core::storage::index {

struct SearchIndex;

// Index changes made since the last successful commit.
extern std::atomic<std::uint64_t> PENDING_INDEX_CHANGES;

inline constexpr std::string_view kMyPostsMarker = ".my_posts_pending";

// The error of the last commit when it failed; empty once one succeeded
// (and before any).
std::string last_commit_error();

using StoreHandle = std::shared_ptr<db::LocalStore>;

// Replaces every document with the post's id by the post's document. With
// commit_now the change is committed before this returns; otherwise it is
// counted for the commit loop. Succeeds without change on a read-only
// index; fails with "搜索引擎未初始化" when none is open.
asio::awaitable<base::Status> index_post_document(SearchPost post, bool commit_now);

// As index_post_document, for many posts queued together. The first
// failure stops them; the posts before it stay.
asio::awaitable<base::Status> index_post_documents(std::vector<SearchPost> posts, bool commit_now = false);

// Commits what the writer holds and reloads the searcher. A failure (or a
// writer that could not be rolled back earlier) counts as changes lost:
// see the file comment. requires: the writer lock is held and the writer
// present. Blocking.
base::Status commit_and_reload(const SearchIndex& index);
// Takes the writer back to the last commit (IndexWriter::rollback); what
// it held counts as lost. When the rollback itself fails, no commit is
// made until one succeeds. requires: as commit_and_reload.
base::Status roll_back_writer(const SearchIndex& index);

// The own-post marker's bookkeeping (see the file comment).
// At a writable start: takes up a marker found in `dir`.
void adopt_own_posts_marker(const std::string& dir);
// After the index folder was emptied and a new index made in it: the
// marker is written again when it is still owed, and what waited for a
// commit of the old writer (rows to mark, a rollback) is forgotten.
void index_folder_replaced();
// Whether the next catch-up must index every own post again.
bool own_posts_catch_up_due();
// Around indexing every own post again (a catch-up, a rebuild): the token
// from begins goes to ends with whether their commit succeeded.
std::uint64_t own_posts_catch_up_begins();
void own_posts_catch_up_ends(bool committed, std::uint64_t token);

// Task bodies; they log their failures and return nothing.
asio::awaitable<void> index_post_task(std::string_view ctx, SearchPost post);
asio::awaitable<void> index_my_post_task(models::db::MyPost row);
// As index_my_post_task; `counted`: the post was counted as handed on (its
// outcome settles it).
asio::awaitable<void> index_counted_my_post(models::db::MyPost row, bool counted);
asio::awaitable<void> delete_post_task(std::int32_t post_id);
asio::awaitable<void> delete_thread_posts_task(std::int32_t thread_id);

// What one commit of the pending changes did.
enum class CommitOutcome : std::uint8_t {
  Nothing,    // no change was pending (or no writable index is open)
  Committed,  // the pending changes are searchable and their rows marked
  Busy,       // the writer was in use; the changes stay pending
  Failed,     // the commit failed; the changes stay pending
};

// Commits the pending changes unless the writer is in use (then it waits
// for the writer until `wait_until`, when given), reloads the searcher and
// marks the committed rows indexed in `store` (which may be null: nothing
// is marked).
asio::awaitable<CommitOutcome> commit_pending_changes(
    StoreHandle store, std::optional<std::chrono::steady_clock::time_point> wait_until = std::nullopt);

// The commit loop: a tick every 500 ms (the first at once, late ticks not
// caught up), each committing the pending changes when the writer is free,
// and starting a catch-up after the first success that follows lost
// changes.
asio::awaitable<void> periodic_index_commit(StoreHandle store, LoopControl control);

// Starts the commit loop through set_loop_handle unless this process has
// started it already. requires: a Runtime exists.
void start_commit_loop_once(StoreHandle store);

// At shutdown, after the loop has stopped: uninstalls the sink, makes one
// commit of what is still pending (waiting at most `bound` for the writer)
// and releases the index.
asio::awaitable<void> final_index_commit(StoreHandle store, std::chrono::milliseconds bound);

// The store's sink: each call starts one tracked task and returns at once,
// never waiting for the index (the store calls it while holding a thread's
// archive lock). requires: a Runtime exists.
class PostIndexTasks final : public db::SearchTasks {
 public:
  void index_post(SearchPost post, std::string_view label) const override;
  void delete_post_document(std::int32_t post_id) const override;
  void delete_thread_documents(std::int32_t thread_id) const override;
  void index_my_post(const models::db::MyPost& row) const override;
};

// Installs PostIndexTasks as db::SEARCH_TASKS.
void install_search_tasks();

}  // namespace orvel::core::storage::index
