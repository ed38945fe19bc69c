// The user's own posts (table my_posts): recording them, backfilling their
// numbers, and listing them with the repairs a read makes.
//
// A row is confirmed when its post_id is present (the post's number on the
// forum) and a placeholder while it is absent (the client knows a post was
// made, not yet under which number). A number 0 given by a caller is stored
// as absent. Every insert and update of a row queues the row for the search
// index (search_tasks.h); deleting a row leaves its document.
//
// Every call blocks (run it on the blocking pool). Writers take no lock;
// only list_my_posts serialises its repairs through MY_POSTS_LOCK.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/src/models/db/models.h"
#include "core/src/storage/db/store.h"

namespace orvel::core::storage::db {

inline constexpr std::string_view kMyPostsLogTarget = "orvel_core::storage::db::my_posts";

// The same-post test: two posts farther apart than the window never match;
// within it they match when they are near in time or similar in text.
inline constexpr std::chrono::seconds kSamePostWindow{15};
inline constexpr std::chrono::seconds kSamePostNear{5};
inline constexpr double kSamePostSimilarity = 0.4;  // compared with "greater than"

// The distance between two published_at texts; 0 when either is empty or
// reads as the Unix epoch (the reading of an unreadable text). Never
// negative; saturated where it does not fit.
std::chrono::nanoseconds post_time_distance(std::string_view a, std::string_view b);

// What a caller knows of one of the user's posts. 0 numbers mean none.
struct MyPostInput {
  std::string_view post_type;  // "thread" or "reply"
  std::string_view user_hash;
  std::string_view content;
  std::string_view published_at;
  std::string_view img;
  std::string_view ext;
  std::int32_t post_id = 0;
  std::int32_t thread_id = 0;
  std::int32_t forum_id = 0;
  std::uint32_t page_num = 0;
};

// Records the post: a known number updates its row (and drops placeholders
// it made redundant) or confirms the first matching placeholder, else a new
// row is inserted; a post without a number is skipped when a confirmed row
// matches it, else inserted as a placeholder. The local_id of the row that
// stands for the post. Writes made before a failure stay.
base::Result<std::int32_t> upsert_my_post(LocalStore& store, const MyPostInput& input);

// The row of that local_id, or nothing.
base::Result<std::optional<models::db::MyPost>> load_my_post(LocalStore& store, std::int32_t local_id);

// Backfills the row found by post_id (or by local_id when post_id is 0)
// with the new numbers that differ; nothing when no row is found. The row
// as it is stored afterwards, or nothing.
base::Result<std::optional<models::db::MyPost>> update_my_post_ids(LocalStore& store, std::int32_t post_id, std::int32_t local_id,
                                std::int32_t new_post_id, std::int32_t new_thread_id);

// Serialises the repairs of list_my_posts; held from before the rows are
// read until the repairs end, so that a call never works on rows read
// before another call's repairs.
extern std::mutex MY_POSTS_LOCK;

// The rows, repaired: placeholders reconciled with the archived posts of
// the configured cookies, rows without a time deleted, one row kept per
// post number. Ordered confirmed first, then by published_at and local_id,
// both descending. With `filter_by_type` only rows whose post_type equals
// `post_type` exactly. Only the first read can fail.
base::Result<std::vector<models::db::MyPost>> list_my_posts(LocalStore& store, bool filter_by_type,
                                                            std::string_view post_type);

}  // namespace orvel::core::storage::db
