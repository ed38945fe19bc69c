/*
 * Stores the last fetched forum list and timeline list and rebuilds them. Saving deletes every old
 * row and reinserts the wire groups and forums in sort order inside one transaction, so the stored
 * copy is either wholly old or wholly new. Loading reads both tables, attaches each forum to its
 * group by group_id and sorts both levels by sort. Times are kept as store time texts and
 * converted to and from the wire's seconds-and-fraction form.
 */
#include "core/src/storage/db/forum_list.h"

#include <algorithm>
#include <memory>

#include "core/src/models/db/models.h"
#include "core/src/models/db/store_time.h"

namespace orvel::core::storage::db {

namespace wire = ::orvel::core::models::api;
using models::db::Forum;
using models::db::ForumGroup;
using models::db::Timeline;
using sql::DeleteStatement;
using sql::exec_delete;
using sql::exec_insert;
using sql::exec_query;

namespace {

// Only whole seconds are stored: the wire timestamp's fractional part is dropped here.
std::string store_time_of(const wire::Timestamp& t) {
  return models::db::format_store_time(models::db::StoreInstant(std::chrono::seconds(t.seconds)));
}

// Flooring keeps the fraction non-negative before the epoch: an instant 1.5 s before it gives
// seconds -2 and a fraction of 500,000,000 ns.
wire::Timestamp wire_timestamp_of(std::string_view text) {
  const auto since_epoch = models::db::parse_store_time(text).time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  return {seconds.count(), static_cast<std::int32_t>((since_epoch - seconds).count())};
}

// The row's texts are moved out, so the row is left moved-from and must not be read again.
wire::Forum forum_of(Forum&& row) {
  wire::Forum f;
  f.id = row.id;
  f.fgroup = row.group_id;
  f.sort = row.sort;
  f.name = std::move(row.name);
  f.show_name = std::move(row.display_name);
  f.msg = std::move(row.description);
  f.interval = row.interval;
  f.safe_mode = row.safe_mode;
  f.auto_delete = row.auto_delete;
  f.thread_count = row.thread_count;
  f.permission_level = row.permission_level;
  f.forum_fuse_id = row.forum_fuse_id;
  f.created_at = wire_timestamp_of(row.created_at);
  f.update_at = wire_timestamp_of(row.updated_at);
  f.status = std::move(row.status);
  return f;
}

// Pointers to the items in ascending order of sort; equal sorts keep their
// order.
template <typename T>
std::vector<const T*> by_sort(const std::vector<T>& items) {
  std::vector<const T*> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(&item);
  // Sorting pointers instead of copies leaves the caller's vector in its given order and copies no
  // texts.
  std::ranges::stable_sort(out, {}, [](const T* item) { return item->sort; });
  return out;
}

base::Status replace_forum_list(Transaction& tx, const std::vector<wire::ForumGroup>& groups) {
  // Forums are removed before groups, and both before any insert, so the new list never mixes with
  // old rows; any failure returns with the transaction uncommitted for the caller to drop.
  if (auto r = exec_delete(tx, DeleteStatement<Forum>{}); !r) {
    return std::unexpected(std::move(r.error()).context("清理旧 Forum 失败"));
  }
  if (auto r = exec_delete(tx, DeleteStatement<ForumGroup>{}); !r) {
    return std::unexpected(std::move(r.error()).context("清理旧 ForumGroup 失败"));
  }
  for (const wire::ForumGroup* group : by_sort(groups)) {
    auto insert_group = ForumGroup::create_statement();
    insert_group.id(group->id).sort(group->sort).name(group->name).status(group->status);
    if (auto r = exec_insert<ForumGroup>(tx, std::move(insert_group)); !r) {
      return std::unexpected(std::move(r.error()).context("保存 ForumGroup 失败"));
    }
    // Each forum is stored under the enclosing group's id; the forum's own fgroup key is never
    // consulted.
    for (const wire::Forum* forum : by_sort(group->forums)) {
      auto insert = Forum::create_statement();
      insert.id(forum->id)
          .group_id(group->id)
          .sort(forum->sort)
          .name(forum->name)
          .display_name(forum->show_name)
          .description(forum->msg)
          .interval(forum->interval)
          .safe_mode(forum->safe_mode)
          .auto_delete(forum->auto_delete)
          .thread_count(forum->thread_count)
          .permission_level(forum->permission_level)
          .forum_fuse_id(forum->forum_fuse_id)
          .created_at(store_time_of(forum->created_at))
          .updated_at(store_time_of(forum->update_at))
          .status(forum->status);
      if (auto r = exec_insert<Forum>(tx, std::move(insert)); !r) {
        return std::unexpected(std::move(r.error()).context("保存 Forum 失败"));
      }
    }
  }
  return {};
}

}  // namespace

base::Result<std::vector<wire::ForumGroup>> load_forum_list(LocalStore& store) {
  // Both tables are read before any grouping; either failure returns with its own context and
  // nothing built.
  auto group_rows = exec_query(store, ForumGroup::all_statement());
  if (!group_rows) return std::unexpected(std::move(group_rows.error()).context("查询 ForumGroup 失败"));
  auto forum_rows = exec_query(store, Forum::all_statement());
  if (!forum_rows) return std::unexpected(std::move(forum_rows.error()).context("查询 Forum 失败"));

  std::vector<wire::ForumGroup> groups;
  groups.reserve(group_rows->size());
  for (auto& row : *group_rows) {
    wire::ForumGroup g;
    g.id = row.id;
    g.sort = row.sort;
    g.name = std::move(row.name);
    g.status = std::move(row.status);
    groups.push_back(std::move(g));
  }
  for (auto& row : *forum_rows) {
    // A linear search for each forum; when two groups share an id, the first one read takes the
    // forum.
    auto owner = std::ranges::find(groups, row.group_id, &wire::ForumGroup::id);
    if (owner != groups.end()) owner->forums.push_back(forum_of(std::move(row)));
  }
  for (auto& g : groups) std::ranges::stable_sort(g.forums, {}, &wire::Forum::sort);
  std::ranges::stable_sort(groups, {}, &wire::ForumGroup::sort);
  return groups;
}

base::Status save_forum_list(LocalStore& store, const std::vector<wire::ForumGroup>& groups) {
  auto tx = store.begin();
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Leaving early drops the transaction, which rolls it back.
  if (auto replaced = replace_forum_list(*tx, groups); !replaced) return replaced;
  return tx->commit();
}

base::Result<std::vector<wire::Timeline>> load_timelines(LocalStore& store) {
  auto rows = exec_query(store, Timeline::all_statement());
  if (!rows) return std::unexpected(std::move(rows.error()).context("查询 Timeline 失败"));
  std::vector<wire::Timeline> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    // Aggregate initialisation fills the members in declaration order, so this order must follow
    // wire::Timeline's members: id, name, display_name, notice, max_page.
    out.push_back({row.id, std::move(row.name), std::move(row.display_name), std::move(row.notice), row.max_page});
  }
  return out;
}

base::Status save_timelines(LocalStore& store, const std::vector<wire::Timeline>& timelines) {
  auto tx = store.begin();
  // As in save_forum_list, returning before commit drops the transaction and so rolls it back;
  // timelines are inserted in the given order, not sorted.
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto r = exec_delete(*tx, DeleteStatement<Timeline>{}); !r) {
    return std::unexpected(std::move(r.error()).context("清理旧 Timeline 失败"));
  }
  for (const auto& t : timelines) {
    auto insert = Timeline::create_statement();
    insert.id(t.id).name(t.name).display_name(t.display_name).notice(t.notice).max_page(t.max_page);
    if (auto r = exec_insert<Timeline>(*tx, std::move(insert)); !r) {
      return std::unexpected(std::move(r.error()).context("保存 Timeline 失败"));
    }
  }
  return tx->commit();
}

}  // namespace orvel::core::storage::db
