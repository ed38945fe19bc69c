// The stored copies of the forum list (forum_groups and forums rows) and of
// the timeline list (timelines rows): the last lists fetched, so that a
// restart answers without the forum.
//
// The stored forum list maps a forum's keys onto its row as
//   id <- id              group_id <- the id of the group it was listed under
//   sort, name, status, interval, safe_mode, auto_delete, thread_count,
//   permission_level, forum_fuse_id <- the keys of the same names
//   display_name <- showName   description <- msg
//   created_at <- createdAt    updated_at <- updateAt   (store time texts)
// and reads back with fgroup = group_id.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/src/models/api/models.h"
#include "core/src/storage/db/store.h"

namespace orvel::core::storage::db {

// The stored groups ascending by sort, each with its forums ascending by
// sort (both stable: equal sorts keep the order they were read in); forums
// of no stored group are left out. Empty when nothing is stored.
// Blocking.
base::Result<std::vector<models::api::ForumGroup>> load_forum_list(LocalStore& store);

// Replaces the whole stored copy in one transaction: on any failure the
// old copy stays as it was. Blocking.
base::Status save_forum_list(LocalStore& store, const std::vector<models::api::ForumGroup>& groups);

// The stored timelines in the order of their keys; empty when none are
// stored. Blocking.
base::Result<std::vector<models::api::Timeline>> load_timelines(LocalStore& store);

// Replaces the stored timelines in one transaction ("清理旧 Timeline 失败",
// "保存 Timeline 失败"); on failure the old ones stay. Blocking.
base::Status save_timelines(LocalStore& store, const std::vector<models::api::Timeline>& timelines);

}  // namespace orvel::core::storage::db
