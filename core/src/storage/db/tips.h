// The tips the forum shows among a thread page's replies, kept in table
// tips once per content: a tip seen again, on any thread, is not stored
// again. Blocking calls; failures come back with the database's error.
#pragma once

#include <cstdint>
#include <unordered_set>

#include "base/error.h"
#include "core/src/models/api/models.h"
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

}  // namespace orvel::core::storage::db
