/*
 * Turns posts the user sent, or posts a fetched page shows, into MyPost rows through
 * upsert_my_post. record_sent_post builds a confirmed row when the forum's last post passes
 * last_post_matches, and a placeholder (post_id 0, local time) when it does not. When no forum is
 * given, it takes the forum from the stored thread. detect_own_posts keeps only posts whose
 * user_hash belongs to a configured cookie, and for replies of a known thread it also sets the
 * row's thread through update_my_post_ids. Neither function returns a failure to its caller.
 */
#include "core/src/storage/db/my_post_tasks.h"

#include <chrono>
#include <unordered_set>

#include "base/log.h"
#include "common/src/ast/compare.h"
#include "core/src/config/settings.h"
#include "core/src/storage/db/my_posts.h"
#include "core/src/storage/db/thread.h"

namespace orvel::core::storage::db {

using models::db::format_store_time;
using models::db::StoreInstant;
using sql::exec_query;
using sql::path;
using sql::path_eq_i32;

bool last_post_matches(const models::api::LastPost& last, std::string_view content, bool is_thread,
                       std::int32_t thread_id, StoreInstant now) {
  // A new thread's last post has resto 0, and a reply's must name the thread replied to, so a post
  // in another thread never confirms this one.
  if (last.resto != (is_thread ? 0 : thread_id)) return false;
  const StoreInstant posted = post_instant(last.now);
  // The distance is taken in both directions, so a forum clock ahead of the local one is treated
  // the same as one behind it.
  const auto distance = posted > now ? posted - now : now - posted;
  if (distance > kSamePostWindow) return false;
  // Only a post in the right thread and inside the time window reaches the text comparison.
  return common::str_similarity(last.content, content) > kSamePostSimilarity;
}

void record_sent_post(LocalStore& store, const SentPost& sent) {
  // Truncates the system clock to StoreInstant's resolution, so the time passed on has the same
  // precision as the stored times.
  record_sent_post(store, sent,
                   std::chrono::time_point_cast<StoreInstant::duration>(std::chrono::system_clock::now()));
}

void record_sent_post(LocalStore& store, const SentPost& sent, StoreInstant now) {
  const bool matched = sent.last_post && last_post_matches(*sent.last_post, sent.content,
                                                           sent.is_thread, sent.thread_id, now);
  // The defaults describe a placeholder: no post number, the thread replied to (0 for a new
  // thread), the local time, and the text and hash as sent.
  std::int32_t post_id = 0;
  std::int32_t thread_id = sent.is_thread ? 0 : sent.thread_id;
  std::string published_at = format_store_time(now);
  // These pointers point into sent or into its last_post, and both outlive this call.
  const std::string* user_hash = &sent.user_hash;
  const std::string* content = &sent.content;
  if (matched) {
    const auto& last = *sent.last_post;
    post_id = last.id;
    // For a new thread the post is its own thread, so the thread id becomes the post's own id.
    thread_id = sent.is_thread ? last.id : last.resto;
    // The forum's time, hash and text replace the local ones, so the row agrees with what a later
    // page fetch reports for the same post.
    published_at = format_store_time(post_instant(last.now));
    user_hash = &last.user_hash;
    content = &last.content;
  }

  std::int32_t forum_id = sent.forum_id;
  // A reply sent without a forum takes the forum of the stored thread. A failed or empty lookup
  // leaves 0, which the insert stores as no forum.
  if (forum_id == 0 && thread_id != 0) {
    auto thread = exec_query(store, models::db::Thread::all_statement().filter(
                                        path_eq_i32(path<&models::db::Thread::id>(), thread_id)));
    if (thread && !thread->empty()) forum_id = thread->front().forum_id;
  }

  MyPostInput input;
  input.post_type = sent.is_thread ? "thread" : "reply";
  input.user_hash = *user_hash;
  input.content = *content;
  input.published_at = published_at;
  input.img = sent.img;
  input.ext = sent.ext;
  input.post_id = post_id;
  input.thread_id = thread_id;
  input.forum_id = forum_id;
  input.page_num = sent.page_num;
  (void)upsert_my_post(store, input);

  // This is logged whether or not the upsert succeeded; confirmed only reports whether the last
  // post matched.
  base::log_info(kMyPostTasksLogTarget, "[主动补录] 写入发言记录",
                 {{"post_id", post_id},
                  {"thread_id", thread_id},
                  {"user_hash", *user_hash},
                  {"is_thread", sent.is_thread},
                  {"confirmed", post_id != 0}});
}

void detect_own_posts(LocalStore& store, std::span<const SeenPost> posts, std::int32_t thread_id,
                      std::uint32_t page_num, bool is_thread) {
  // Collects the hashes of every configured cookie. With none, no post can be the user's and
  // nothing is read.
  std::unordered_set<std::string> mine;
  for (const auto& c : GLOBAL_SETTINGS.load()->cookies) {
    if (!c.user_hash.empty()) mine.insert(c.user_hash);
  }
  if (mine.empty()) return;
  for (const SeenPost& post : posts) {
    if (!mine.contains(post.user_hash)) continue;
    const std::string published_at = format_store_time(post_instant(post.now));
    MyPostInput input;
    input.post_type = is_thread ? "thread" : "reply";
    input.user_hash = post.user_hash;
    input.content = post.content;
    input.published_at = published_at;
    input.img = post.img;
    input.ext = post.ext;
    input.post_id = post.id;
    // A thread's opening post is its own thread, and a reply takes the thread of the page.
    input.thread_id = is_thread ? post.id : thread_id;
    input.forum_id = post.forum_id;
    input.page_num = page_num;
    auto local_id = upsert_my_post(store, input);
    // A failed upsert ends the loop, so the later posts of this page stay unrecorded until the
    // page is seen again.
    if (!local_id) return;
    if (!is_thread && thread_id != 0) {
      // The row is looked up by its post number. Only its thread can change here, because the old
      // and new post numbers are the same; it is set whenever it differs from thread_id, including
      // a thread that refresh_confirmed left in place.
      if (!update_my_post_ids(store, post.id, *local_id, post.id, thread_id)) return;
    }
  }
}

}  // namespace orvel::core::storage::db
