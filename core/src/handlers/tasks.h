// The background work the browsing handlers start once they have their
// answer: archiving what was fetched and the passive detection of the
// user's own posts. Each piece runs as a tracked task on the blocking pool
// with its own copies of what it needs; its failures are logged, never
// returned, and the handler never waits for it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/src/handlers/context.h"
#include "core/src/models/api/models.h"
#include "core/src/models/db/models.h"

namespace orvel::core::handlers {

// After a forum or timeline list page: archives the threads' metadata and
// shown replies ("后台同步主贴元数据到 SQLite 失败" on failure), then starts a
// detection task for every thread's first post (page 1) and, when the
// thread has replies, one for each shown reply on the page that holds it.
void start_list_sync(const HandlerContext& context, std::shared_ptr<const std::vector<models::api::Thread>> threads);

// For one page of a thread (fetched or archived): a detection task for the
// thread's first post (page 1) and one for the page's replies on `page`.
void start_page_detection(const HandlerContext& context, const models::api::Thread& thread, std::int32_t page);

// Archives a fetched thread page ("本地 SQLite 数据归档失败" on failure),
// fresh unless `preview`, then stores the page's tips that no stored tip
// has the content of ("本地 SQLite Tips 归档失败", the first failing insert
// under "插入 Tips 失败").
void start_thread_archive(const HandlerContext& context, std::shared_ptr<const models::api::ThreadPage> page,
                          std::int32_t thread_id, std::int32_t page_num, bool preview);

// For a thread answered from the archive while its `indexed` flag is
// clear: indexes it and its stored replies again; the flags follow the
// commit that makes them searchable.
void start_index_self_heal(const HandlerContext& context, const models::db::Thread& head);

}  // namespace orvel::core::handlers
