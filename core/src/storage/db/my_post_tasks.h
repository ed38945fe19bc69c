// The background work that records the user's own posts: after a post was
// sent (active recording) and whenever a thread page shows a post of one of
// the user's cookies (passive detection). Both report nothing: they log, or
// drop their failures. Blocking: the handlers run them as tracked tasks on
// the blocking pool and answer without waiting.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/src/models/api/models.h"
#include "core/src/models/db/store_time.h"
#include "core/src/storage/db/store.h"

namespace orvel::core::storage::db {

inline constexpr std::string_view kMyPostTasksLogTarget = "orvel_core::my_posts";

// The forum's last post of the user is the post just sent: its thread is the
// one posted to (0 for a new thread), it is at most 15 s from `now`, and its
// text is more than 0.4 similar to what was posted.
bool last_post_matches(const models::api::LastPost& last, std::string_view content, bool is_thread,
                       std::int32_t thread_id, models::db::StoreInstant now);

// A post that was just sent, as the posting handler knows it.
struct SentPost {
  std::string content;
  bool is_thread = false;
  std::int32_t thread_id = 0;  // the thread replied to; 0 for a new thread
  std::int32_t forum_id = 0;   // 0 when the handler has none
  std::uint32_t page_num = 1;
  std::string user_hash;  // the cookie it was sent under
  std::string img;
  std::string ext;
  std::optional<models::api::LastPost> last_post;  // none when that query failed
};

// Records the sent post: confirmed when the last post matches it, else as a
// placeholder; logs "[主动补录] 写入发言记录" whatever happens.
void record_sent_post(LocalStore& store, const SentPost& sent);
void record_sent_post(LocalStore& store, const SentPost& sent, models::db::StoreInstant now);

// A post of a fetched page.
struct SeenPost {
  std::int32_t id = 0;
  std::int32_t forum_id = 0;
  std::string user_hash;
  std::string content;
  std::string img;
  std::string ext;
  models::api::Timestamp now;
};

// Records every post of the list whose user_hash is one of the configured
// cookies', in order; for a reply list of a known thread each row also gets
// that thread. Stops at the first failure.
void detect_own_posts(LocalStore& store, std::span<const SeenPost> posts, std::int32_t thread_id,
                      std::uint32_t page_num, bool is_thread);

}  // namespace orvel::core::storage::db
