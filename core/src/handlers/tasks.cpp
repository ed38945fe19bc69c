/*
 * Starts the background work that follows forum reads: syncing thread lists, detecting the user's
 * own posts among the posts seen, archiving a thread page and its tips, and healing a thread's
 * index entries. Each piece runs as a tracked task, mostly on the blocking pool, and the calls
 * return without waiting. Failures only log a warning under kThreadLogTarget and are never
 * reported back to the caller.
 */
#include "core/src/handlers/tasks.h"

#include <chrono>
#include <functional>
#include <utility>

#include "base/log.h"
#include "core/src/handlers/forums.h"
#include "core/src/runtime/run_blocking.h"
#include "core/src/runtime/tracked.h"
#include "core/src/storage/db/content_hash.h"
#include "core/src/storage/db/my_post_tasks.h"
#include "core/src/storage/db/thread.h"
#include "core/src/storage/db/tips.h"
#include "core/src/storage/index/rebuild.h"

namespace orvel::core::handlers {

namespace {

namespace wire = models::api;
namespace db = storage::db;
using StoreHandle = std::shared_ptr<db::LocalStore>;

// One tracked task that runs `work` on the blocking pool.
void spawn_blocking(std::function<void()> work) {
  // The work is taken by value into the coroutine frame, so it outlives this function's parameter.
  spawn_tracked([](std::function<void()> w) -> asio::awaitable<void> {
    co_await run_blocking(std::move(w));
  }(std::move(work)));
}

db::SeenPost seen_post(const wire::BasePost& post, std::int32_t forum_id) {
  return db::SeenPost{post.id, forum_id, post.user_hash, post.content, post.img, post.ext, post.now};
}

void spawn_detection(const StoreHandle& store, std::vector<db::SeenPost> posts, std::int32_t thread_id,
                     std::uint32_t page, bool is_thread) {
  // Copying the shared store handle keeps the store alive until the detection job ends.
  spawn_blocking([store, posts = std::move(posts), thread_id, page, is_thread] {
    db::detect_own_posts(*store, posts, thread_id, page, is_thread);
  });
}

// A page number from a request as the store keeps it: pages below 1 do not
// exist on the forum, and are kept as 0.
std::uint32_t stored_page(std::int32_t page) { return page < 0 ? 0u : static_cast<std::uint32_t>(page); }

void archive_tips(db::LocalStore& store, const std::vector<wire::BasePost>& tips) {
  // The existing tip hashes are loaded once, so that tips already archived can be skipped.
  auto hashes = db::load_tip_hashes(store);
  base::Status outcome;
  if (!hashes) {
    outcome = std::unexpected(std::move(hashes.error()));
  } else {
    // Every tip inserted in this call gets the same timestamp.
    const auto started = std::chrono::system_clock::now();
    for (const auto& tip : tips) {
      const auto hash = static_cast<std::int64_t>(db::post_content_hash(tip));
      // A hash already in the set is skipped, so a tip already stored or repeated in this page is
      // inserted only once: two identical tips insert one row.
      if (!hashes->insert(hash).second) continue;
      if (auto inserted = db::insert_tip(store, tip, hash, started); !inserted) {
        outcome = std::unexpected(std::move(inserted.error()).context("插入 Tips 失败"));
        // The first failed insert stops the loop, and the tips after it are not tried.
        break;
      }
    }
  }
  if (!outcome) base::log_warn(kThreadLogTarget, "本地 SQLite Tips 归档失败", {{"error", outcome.error().report()}});
}

}  // namespace

void start_list_sync(const HandlerContext& context, std::shared_ptr<const std::vector<wire::Thread>> threads) {
  spawn_blocking([store = context.store, threads = std::move(threads)] {
    // A failed sync is only logged, and own-post detection below still runs.
    if (auto synced = db::sync_forum_threads(*store, *threads); !synced) {
      base::log_warn(kThreadLogTarget, "后台同步主贴元数据到 SQLite 失败", {{"error", synced.error().report()}});
    }
    for (const wire::Thread& thread : *threads) {
      // A thread's head post is always checked as page 1.
      spawn_detection(store, {seen_post(thread, thread.fid)}, thread.id, 1, /*is_thread=*/true);
      // Threads with no replies, or with none shown in the list, start no reply detection.
      if (thread.reply_count == 0 || thread.replies.empty()) continue;
      const std::size_t shown = thread.replies.size();
      for (std::size_t i = 0; i < shown; ++i) {
        const wire::Post& reply = thread.replies[i];
        // Each shown reply gets its own detection job, with its page worked out by list_reply_page
        // from the reply count, the number shown and its position.
        spawn_detection(store, {seen_post(reply, reply.fid)}, thread.id,
                        db::list_reply_page(thread.reply_count, shown, i), /*is_thread=*/false);
      }
    }
  });
}

void start_page_detection(const HandlerContext& context, const wire::Thread& thread, std::int32_t page) {
  // The head is checked as page 1, and all replies on this page go to detection together as one
  // job.
  spawn_detection(context.store, {seen_post(thread, thread.fid)}, thread.id, 1, /*is_thread=*/true);
  std::vector<db::SeenPost> replies;
  replies.reserve(thread.replies.size());
  for (const auto& reply : thread.replies) replies.push_back(seen_post(reply, reply.fid));
  // stored_page keeps a negative page as 0 (-3 gives 0), while 5 stays 5.
  spawn_detection(context.store, std::move(replies), thread.id, stored_page(page), /*is_thread=*/false);
}

void start_thread_archive(const HandlerContext& context, std::shared_ptr<const wire::ThreadPage> page,
                          std::int32_t thread_id, std::int32_t page_num, bool preview) {
  spawn_blocking([store = context.store, page = std::move(page), thread_id, page_num, preview] {
    // !preview is passed so that a preview is archived differently from a full page view.
    if (auto archived = db::archive_thread_detail(*store, page->thread, thread_id, stored_page(page_num), !preview);
        !archived) {
      base::log_warn(kThreadLogTarget, "本地 SQLite 数据归档失败", {{"error", archived.error().report()}});
    }
    // Tips are archived only after the thread detail, and only when the page carries any.
    if (!page->tips.empty()) archive_tips(*store, page->tips);
  });
}

void start_index_self_heal(const HandlerContext& context, const models::db::Thread& head) {
  // The self-heal coroutine is tracked directly, without the blocking pool wrapper used above.
  spawn_tracked(storage::index::self_heal_thread_index(context.store, head));
}

}  // namespace orvel::core::handlers
