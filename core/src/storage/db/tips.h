// The tips the forum shows among a thread page's replies, kept in table
// tips once per content: a tip seen again, on any thread, is not stored
// again. Blocking calls; failures come back with the database's error.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "core/src/models/api/models.h"
#include "core/src/models/db/models.h"
#include "core/src/models/db/store_time.h"
#include "core/src/storage/db/store.h"

namespace orvel::core::storage::db {

// The content_hash of every stored tip.
base::Result<std::unordered_set<std::int64_t>> load_tip_hashes(LocalStore& store);

// Inserts one tip: api_id its number, the placeholders "无名氏" and "无标题"
// stored as "", `hash` as its content_hash, its time and `cached_at` as
// store times.
base::Status insert_tip(LocalStore& store, const models::api::BasePost& tip, std::int64_t hash,
                        models::db::StoreInstant cached_at);

// The number of stored tips.
base::Result<std::uint64_t> count_tips(LocalStore& store);

// One page of the stored tips, most recently archived first: `limit` tips
// from `offset` on ("查询 Tips 失败" on failure).
base::Result<std::vector<models::db::Tip>> list_tips_page(LocalStore& store, std::int64_t limit, std::int64_t offset);

// Deletes the tip with that key; none is not an error ("删除 Tips 失败").
base::Status delete_tip(LocalStore& store, std::int32_t tip_id);

// Deletes every tip; the number deleted. An empty table is not written to;
// a failed count fails the clear ("清空 Tips 失败").
base::Result<std::uint64_t> clear_tips(LocalStore& store);

}  // namespace orvel::core::storage::db
