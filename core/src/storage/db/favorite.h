// Favourites and the shown fields of a bookmark.
//
// A favourite (table favorites) or a blocked thread (table blocked_threads)
// keeps beside the thread number what the front end shows of the thread
// without fetching it. Every call blocks (run it on the blocking pool).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "core/src/models/db/models.h"
#include "core/src/storage/db/store.h"

namespace orvel::core::storage::db {

// What a bookmark shows of its thread.
struct ThreadMeta {
  std::string forum_name;  // the stored forum's name, or ""
  std::string user_hash;
  std::string name;
  std::int32_t forum_id = 0;  // 0 when neither the caller nor the archive knows it
  std::string title;
  friend bool operator==(const ThreadMeta&, const ThreadMeta&) = default;
};

// Completes a bookmark: each given text or number that is empty (0) is
// taken from the archived thread when there is one, and the forum's name
// from the stored forum list. Never fails: a failed read is logged and the
// given (or empty) values stand.
ThreadMeta lookup_thread_meta(LocalStore& store, std::int32_t thread_id, std::int32_t forum_id,
                              std::string_view title, std::string_view user_hash,
                              std::string_view name);

// Every favourite, oldest saved first (cached_at compared byte for byte;
// equal times keep the database's order).
base::Result<std::vector<models::db::Favorite>> list_favorites(LocalStore& store);

// The favourite thread numbers.
base::Result<std::unordered_set<std::int32_t>> list_favorite_thread_ids(LocalStore& store);

}  // namespace orvel::core::storage::db
