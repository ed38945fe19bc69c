// Filling the post index from the local store: the full rebuild, the
// catch-up of rows never committed to the index, and the self-heal of one
// thread.
//
// A rebuild takes the writer first and only then reads the store, so every
// post is either in what it reads or indexed by a task queued behind it:
// none archived meanwhile is lost. The marker ".rebuild_in_progress" lives
// in the index folder from the start of a rebuild to its successful end; a
// marker found at start-up wipes the index, and the start-up rebuilds it.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/slot.h"
#include "core/src/models/db/models.h"
#include "core/src/storage/index/index_tasks.h"

namespace orvel::core::storage::index {

// True while a rebuild runs: searches then find nothing, a second rebuild
// is refused.
extern std::atomic<bool> REBUILD_IN_PROGRESS;

struct RebuildStatus {
  std::string message;  // empty on success, else the error with its causes
  bool success = false;
};
// The outcome of the last rebuild of this process; empty before one ended.
extern base::Slot<RebuildStatus> REBUILD_STATUS;

inline constexpr std::string_view kRebuildRunning = "索引重建任务已在进行中";
inline constexpr std::string_view kRebuildReadOnly =
    "搜索索引为只读模式（写锁被其他实例占用），无法重建；请关闭其他实例后在本实例重试";
inline constexpr std::string_view kRebuildAborted = "索引重建任务异常中断";

// Empties the index and indexes every stored thread, reply and own post
// again, then marks the threads and replies indexed.
asio::awaitable<base::Status> rebuild_search_index(StoreHandle store);

// Task bodies: the start-up's rebuild and the one a user asked for.
asio::awaitable<void> startup_rebuild_task(StoreHandle store);
asio::awaitable<void> requested_rebuild_task(StoreHandle store);

// A rebuild the user asked for: writes the rebuild marker, starts
// requested_rebuild_task and answers true, or answers false when it cannot
// start (one runs already; no index is open, a read-only one, or the marker
// cannot be written: those refusals are recorded in REBUILD_STATUS).
// requires: a Runtime exists.
asio::awaitable<bool> start_requested_rebuild(StoreHandle store);

// When `error` says that files of `index` are damaged, and it is the open
// index and writable, starts the heal: one tracked task that puts a new,
// empty index in its place (replace_damaged_index) and refills it as a
// full rebuild does, holding REBUILD_IN_PROGRESS throughout (searches then
// answer that a rebuild runs). Answers whether it started one: not while
// a heal is asked for or a rebuild runs, nor for a read-only index (the
// instance that writes the folder heals it). requires: a Runtime exists.
bool heal_if_damaged(StoreHandle store, const std::shared_ptr<const SearchIndex>& index, const base::Error& error);

// Indexes the threads and replies whose `indexed` flag is still clear (a
// task that failed, a commit that failed, a process that died before the
// commit); the commit loop commits them and sets their flags. When own
// posts may be missing (see index_tasks.h), or the index holds fewer of
// them than the store, catch_up_own_posts follows.
asio::awaitable<void> index_catch_up_task(StoreHandle store);
// Indexes every own post again and commits at once; the own-post marker
// goes once that commit (and every other own post handed on) succeeded.
asio::awaitable<void> catch_up_own_posts(StoreHandle store);

// Indexes a thread served from the store while its flag is clear, with its
// stored replies; their flags are set once the commit loop committed them.
asio::awaitable<void> self_heal_thread_index(StoreHandle store, models::db::Thread thread);

}  // namespace orvel::core::storage::index
