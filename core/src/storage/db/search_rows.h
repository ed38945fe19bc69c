// The store's reads and updates for the search index's rebuild, catch-up and
// self-heal. Blocking: run them on the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "core/src/models/db/models.h"
#include "core/src/storage/db/store.h"

namespace orvel::core::storage::db {

// Every stored row, in key order.
base::Result<std::vector<models::db::Thread>> load_all_threads(LocalStore& store);
base::Result<std::vector<models::db::Reply>> load_all_replies(LocalStore& store);
base::Result<std::vector<models::db::MyPost>> load_all_my_posts(LocalStore& store);

// The rows whose `indexed` flag is still clear.
base::Result<std::vector<models::db::Thread>> load_unindexed_threads(LocalStore& store);
base::Result<std::vector<models::db::Reply>> load_unindexed_replies(LocalStore& store);

// One thread, nothing when it is not stored; the stored replies of a thread.
base::Result<std::optional<models::db::Thread>> load_thread(LocalStore& store, std::int32_t thread_id);
base::Result<std::vector<models::db::Reply>> load_thread_replies(LocalStore& store, std::int32_t thread_id);

// ---- the rows behind search hits ----

// The stored rows among the given ids (threads and replies by `id`, own
// posts by `local_id`), each once, in no fixed order; ids without a row are
// left out. Every id is a bound value; a long list is asked in chunks that
// stay below SQLite's limit on bound values.
inline constexpr std::size_t kRowsByIdChunk = 500;
base::Result<std::vector<models::db::Thread>> load_threads_by_ids(LocalStore& store,
                                                                  std::span<const std::int32_t> ids);
base::Result<std::vector<models::db::Reply>> load_replies_by_ids(LocalStore& store,
                                                                 std::span<const std::int32_t> ids);
base::Result<std::vector<models::db::MyPost>> load_my_posts_by_local_ids(LocalStore& store,
                                                                         std::span<const std::int32_t> local_ids);

// The threads a search of the browsing history looks in: at most `limit`
// stored threads, the most recently viewed first, then those never viewed.
inline constexpr std::uint64_t kHistorySearchThreads = 2000;
base::Result<std::vector<std::int32_t>> history_search_thread_ids(LocalStore& store,
                                                                  std::uint64_t limit = kHistorySearchThreads);

// What marking rows indexed did: rows whose flag failed to be set are only
// counted (their flag stays clear and a later start indexes them again).
struct IndexedMarks {
  std::uint64_t marked = 0;
  std::uint64_t failed = 0;
};

// Sets `indexed` on the threads and replies named, in one transaction; ids
// that are no longer stored are skipped. Fails only when the transaction
// cannot be begun or committed (with the context "开启 indexed 标记事务失败"
// or "提交 indexed 标记失败").
base::Result<IndexedMarks> mark_posts_indexed(LocalStore& store, std::span<const std::int32_t> thread_ids,
                                              std::span<const std::int32_t> reply_ids);

}  // namespace orvel::core::storage::db
