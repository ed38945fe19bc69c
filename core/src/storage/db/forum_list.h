// The forum list in three places: the memory cache (FORUM_LIST_CACHE), the
// copy kept in the store (forum_groups and forums rows), and the forum.
//
// The stored copy maps a forum's keys onto its row as
//   id <- id              group_id <- the id of the group it was listed under
//   sort, name, status, interval, safe_mode, auto_delete, thread_count,
//   permission_level, forum_fuse_id <- the keys of the same names
//   display_name <- showName   description <- msg
//   created_at <- createdAt    updated_at <- updateAt   (store time texts)
// and reads back with fgroup = group_id.
#pragma once

#include <asio/awaitable.hpp>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/src/models/api/models.h"
#include "core/src/storage/db/store.h"

namespace orvel::core::storage::db {

inline constexpr std::string_view kForumListApiContext = "API 请求出错";

// The stored groups ascending by sort, each with its forums ascending by
// sort (both stable: equal sorts keep the order they were read in); forums
// of no stored group are left out. Empty when nothing is stored.
// Blocking.
base::Result<std::vector<models::api::ForumGroup>> load_forum_list(LocalStore& store);

// Replaces the whole stored copy in one transaction: on any failure the
// old copy stays as it was. Blocking.
base::Status save_forum_list(LocalStore& store, const std::vector<models::api::ForumGroup>& groups);

// The forum list for the GetForumList method: unless `force_refresh`, from
// the cache, else from a non-empty stored copy (which is then cached);
// otherwise from the forum, cached and stored (a failure to store is
// logged, not returned). A failed fetch comes back under the context
// "API 请求出错" and nothing is stored. The store calls run on the blocking
// pool. requires: `store` outlives the call.
asio::awaitable<base::Result<std::vector<models::api::ForumGroup>>> get_forum_list(bool force_refresh,
                                                                                  LocalStore& store);

}  // namespace orvel::core::storage::db
