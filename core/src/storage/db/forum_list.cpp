#include "core/src/storage/db/forum_list.h"

#include <algorithm>
#include <memory>

#include "base/log.h"
#include "core/src/api/forum.h"
#include "core/src/models/db/models.h"
#include "core/src/models/db/store_time.h"
#include "core/src/runtime/run_blocking.h"
#include "core/src/storage/memory/caches.h"

namespace orvel::core::storage::db {

namespace wire = ::orvel::core::models::api;
using models::db::Forum;
using models::db::ForumGroup;
using sql::DeleteStatement;
using sql::exec_delete;
using sql::exec_insert;
using sql::exec_query;

namespace {

constexpr std::string_view kGrpcThreadTarget = "orvel_core::grpc::thread";

std::string store_time_of(const wire::Timestamp& t) {
  return models::db::format_store_time(models::db::StoreInstant(std::chrono::seconds(t.seconds)));
}

wire::Timestamp wire_timestamp_of(std::string_view text) {
  const auto since_epoch = models::db::parse_store_time(text).time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  return {seconds.count(), static_cast<std::int32_t>((since_epoch - seconds).count())};
}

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
  std::ranges::stable_sort(out, {}, [](const T* item) { return item->sort; });
  return out;
}

base::Status replace_forum_list(Transaction& tx, const std::vector<wire::ForumGroup>& groups) {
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

asio::awaitable<base::Result<std::vector<wire::ForumGroup>>> get_forum_list(bool force_refresh, LocalStore& store) {
  auto& cache = memory::forum_list_cache();
  if (!force_refresh) {
    if (auto hit = cache.get(memory::SingleKey{})) co_return *hit;
    auto load = [&store] { return load_forum_list(store); };
    auto stored = co_await run_blocking(std::move(load));
    // An unreadable copy counts as none: the forum is asked.
    if (stored && !stored->empty()) {
      cache.insert(memory::SingleKey{}, *stored);
      co_return std::move(*stored);
    }
  }
  // The fetch caches what the forum gave.
  auto fetched = co_await ::orvel::core::api::fetch_forum_list(force_refresh);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()).context(std::string(kForumListApiContext)));
  auto save = [&store, &fetched] { return save_forum_list(store, *fetched); };
  if (auto saved = co_await run_blocking(std::move(save)); !saved) {
    base::log_warn(kGrpcThreadTarget, "版块列表归档写入 SQLite 失败", {{"error", saved.error().report()}});
  }
  co_return std::move(*fetched);
}

}  // namespace orvel::core::storage::db
