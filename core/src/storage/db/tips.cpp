#include "core/src/storage/db/tips.h"

#include "core/src/models/db/models.h"
#include "core/src/storage/db/thread.h"

namespace orvel::core::storage::db {

using models::db::Tip;

base::Result<std::unordered_set<std::int64_t>> load_tip_hashes(LocalStore& store) {
  auto rows = sql::exec_query(store, Tip::all_statement());
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::unordered_set<std::int64_t> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.insert(row.content_hash);
  return out;
}

base::Status insert_tip(LocalStore& store, const models::api::BasePost& tip, std::int64_t hash,
                        models::db::StoreInstant cached_at) {
  auto insert = Tip::create_statement();
  insert.api_id(tip.id)
      .user_hash(tip.user_hash)
      .name(models::db::stored_name(tip.name))
      .title(models::db::stored_title(tip.title))
      .content(tip.content)
      .content_hash(hash)
      .published_at(models::db::format_store_time(post_instant(tip.now)))
      .img(tip.img)
      .ext(tip.ext)
      .admin(tip.admin)
      .sage(tip.sage)
      .hide(tip.hide)
      .cached_at(models::db::format_store_time(cached_at));
  auto created = sql::exec_insert<Tip>(store, std::move(insert));
  if (!created) return std::unexpected(std::move(created.error()));
  return {};
}

}  // namespace orvel::core::storage::db
