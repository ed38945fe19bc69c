/*
 * Reads and writes table tips: the content hashes of stored tips, inserts of one tip at a time,
 * paged listing with the most recently archived first, and deletion by key or of the whole table.
 * Rows are built and read through the Tip model, except in the page query, whose SQL lists the
 * columns itself.
 */
#include "core/src/storage/db/tips.h"

#include "core/src/models/db/models.h"
#include "core/src/storage/db/thread.h"

namespace orvel::core::storage::db {

using models::db::Tip;

// Reads every row only to collect content_hash; equal hashes collapse into a single set entry.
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
  // The name and title go through stored_name and stored_title. The post's time is saturated by
  // post_instant, then formatted as a store time like cached_at.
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

base::Result<std::uint64_t> count_tips(LocalStore& store) { return sql::exec_count(store, Tip::all_statement()); }

// limit and offset are bound as ?1 and ?2, so a limit of 20 with an offset of 40 gives the third
// page of 20.
base::Result<std::vector<Tip>> list_tips_page(LocalStore& store, std::int64_t limit, std::int64_t offset) {
  // The columns in the model's order, as Tip::load reads them.
  auto rows = store.fetch_all(
      "SELECT id, api_id, user_hash, name, title, content, content_hash, published_at, img, ext, admin, sage, hide, "
      "cached_at FROM tips ORDER BY cached_at DESC LIMIT ?1 OFFSET ?2",
      {sql::SqlValue(limit), sql::SqlValue(offset)});
  if (!rows) return std::unexpected(std::move(rows.error()).context("查询 Tips 失败"));
  std::vector<Tip> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    // A single row that Tip::load rejects fails the whole page, under the same context text.
    auto tip = Tip::load(std::move(row));
    if (!tip) return std::unexpected(std::move(tip.error()).context("查询 Tips 失败"));
    out.push_back(std::move(*tip));
  }
  return out;
}

base::Status delete_tip(LocalStore& store, std::int32_t tip_id) {
  // Matches the row key id, not the forum's api_id.
  auto removed =
      sql::exec_delete(store, sql::DeleteStatement<Tip>{sql::path_eq_i32(sql::path<&Tip::id>(), tip_id)});
  if (!removed) return std::unexpected(std::move(removed.error()).context("删除 Tips 失败"));
  return {};
}

base::Result<std::uint64_t> clear_tips(LocalStore& store) {
  auto n = count_tips(store);
  if (!n) return std::unexpected(std::move(n.error()).context("清空 Tips 失败"));
  // An empty table returns 0 without running the delete; unlike the thread marks, a failed count
  // here carries the clear text.
  if (*n == 0) return n;
  auto removed = sql::exec_delete(store, sql::DeleteStatement<Tip>{});
  if (!removed) return std::unexpected(std::move(removed.error()).context("清空 Tips 失败"));
  return removed;
}

}  // namespace orvel::core::storage::db
