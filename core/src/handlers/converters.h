// The response converters: what the forum, the store, the maintenance
// record and the notice mirror give, as the messages the front end reads.
// The handlers build their responses only through the functions here, so
// that each rule (the time text of a post, the placeholders of an archived
// post, page counts, the 32-bit counts, the saturating size, the notice's
// show flag, a stored tip as a post) lives in one place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/proto/core/v1/core.pb.h"
#include "core/src/config/app_config.h"
#include "core/src/models/api/models.h"
#include "core/src/models/db/models.h"
#include "core/src/storage/db/maintenance.h"

namespace orvel::core::handlers {

namespace v1 = ::core::v1;

// ---- posts and browsing answers ----

// An instant as "%Y-%m-%d %H:%M:%S" in UTC, without any zone shift
// (fractions dropped; instants outside the years 1 to 9999 are clamped to
// them). The store keeps its own texts at UTC+08:00: those are read back
// into instants first.
std::string utc_time_text(const models::api::Timestamp& t);
// The current time in the same form: what the service writes itself into
// the store as the time a favourite was saved or a thread last viewed.
std::string utc_now_text();

// A post as the forum gave it, field by field; no defaults.
v1::Post post_of(const models::api::BasePost& post);

// A thread of a list page or a thread page: the head post with its forum,
// one slot per reply (with the reply's forum), and the count of replies not
// shown when the forum gave one.
v1::ThreadItem thread_item_of(const models::api::Thread& thread);

v1::ForumListResponse forum_list_response(const std::vector<models::api::ForumGroup>& groups);
v1::TimelineListResponse timeline_list_response(const std::vector<models::api::Timeline>& timelines);

// A fetched thread page: its tips (tip_id 0) after its thread, the notice
// and the page where repeated content is stored (empty and 0 without one).
v1::ThreadDetailResponse thread_detail_response(const models::api::ThreadPage& page);

// An archived page: the head row (placeholders restored, fid its forum) and
// the page's reply rows in the order given (fid 0); no tips.
v1::ThreadDetailResponse archived_thread_detail_response(models::db::Thread head,
                                                        std::vector<models::db::Reply> replies);

v1::ReferenceResponse reference_response(const models::api::Reference& reference);

// ---- paging and counts ----

// Pages of page_size rows needed for total rows, a partial page counting as
// one; 0 for no rows. Never overflows. A page_size below 1 counts as 1 and a
// negative total as 0.
std::int64_t page_count(std::int64_t total, std::int64_t page_size);

// A count that the service holds in 64 bits, as an int32 field sends it:
// its low 32 bits (above 2147483647 it turns negative).
std::int32_t low_32_bits(std::uint64_t count);

// The bytes the database's pages in use take: page_size × (page_count −
// freelist_count), each step saturating at the limits of int64.
std::int64_t used_bytes(std::int64_t page_size, std::int64_t page_count, std::int64_t freelist_count);

// A stored favourite or blocked thread as the list shows it: created_at
// carries the time of its first save.
template <models::db::MarkKind Kind>
v1::FavoriteItem favorite_item_of(models::db::ThreadMark<Kind> mark) {
  v1::FavoriteItem out;
  out.set_thread_id(mark.thread_id);
  out.set_forum_id(mark.forum_id);
  out.set_title(std::move(mark.title));
  out.set_note(std::move(mark.note));
  out.set_created_at(std::move(mark.cached_at));
  out.set_forum_name(std::move(mark.forum_name));
  out.set_user_hash(std::move(mark.user_hash));
  out.set_name(std::move(mark.name));
  return out;
}

v1::FavoritesResponse favorites_response(std::vector<v1::FavoriteItem> items, std::int64_t total,
                                         std::int64_t page_size);
v1::BlockedThreadsResponse blocked_threads_response(std::vector<v1::FavoriteItem> items, std::int64_t total,
                                                    std::int64_t page_size);
// A viewed thread as the history lists it: the thread as an archived post
// with its forum, the page (1 when none was stored), the time and the reply.
v1::HistoryItem history_item_of(models::db::Thread row);
// The recorded position of a thread; has none when the thread is not
// archived or its time is not set (a reply id alone does not count).
v1::ThreadHistoryResponse thread_history_response(const std::optional<models::db::Thread>& row);
// total_pages is at least 1 here, also for an empty history.
v1::HistoryResponse history_response(std::vector<v1::HistoryItem> items, std::int64_t total,
                                     std::int64_t page_size);

// A stored tip as a post: the forum number or 9999999 without one, "无名氏"
// and "无标题" for an empty name and title, the stored time unchanged, and
// the tip's key as tip_id.
v1::ReplyItem tip_reply_item(const models::db::Tip& tip);
// total counts every stored tip, whatever the page holds.
v1::TipsResponse tips_response(const std::vector<models::db::Tip>& tips, std::int64_t total,
                               std::int64_t page_size);

// What the storage statistics are made from, each as the service holds it.
struct StorageFigures {
  std::uint64_t database_size = 0;
  std::uint64_t thread_count = 0;
  std::uint64_t reply_count = 0;
  std::uint64_t favorite_count = 0;
  std::string oldest_cached_at;
  std::uint64_t my_post_count = 0;
  std::string newest_cached_at;
  std::uint64_t my_thread_count = 0;
  std::uint64_t my_reply_count = 0;
  std::uint64_t tip_count = 0;
  std::int64_t page_size = 0;       // from the PRAGMAs; 0 when unreadable
  std::int64_t page_count = 0;
  std::int64_t freelist_count = 0;
  std::uint64_t index_document_count = 0;
  std::uint64_t index_size = 0;
  std::uint64_t blocked_thread_count = 0;
};
// Counts go out as their low 32 bits, sizes saturate at the int64 limit.
v1::StorageStatsResponse storage_stats_response(const StorageFigures& figures);

// last: the outcome of the last maintenance run that ended; null when none
// has ended since the start (as maintenance_status() gives them).
v1::MaintenanceStatusResponse maintenance_status_response(bool running, const MaintenanceStatus* last);

// ---- posting, the user's posts, feeds ----

// The forum's last post of the user; found false and empty fields for none.
v1::LastPostResponse last_post_response(const std::optional<models::api::LastPost>& last);

// A stored post: post_type 1 for "reply", else 0; absent numbers stay absent.
v1::MyPost my_post_message(const models::db::MyPost& row);

// Feed threads field by field, the time as utc_time_text.
std::vector<v1::FeedThreadItem> feed_threads_to_items(const std::vector<models::api::FeedThread>& threads);

// ---- search ----

// A stored thread or reply as a search hit shows it: converted as an
// archived post is (placeholders restored, the time read back).
v1::Post archived_thread_post(models::db::Thread row);
v1::Post archived_reply_post(models::db::Reply row);
// One of the user's own posts as a search hit shows it: its number (0 for
// a placeholder), hash, content and stored time text; nothing else.
v1::Post own_post_of(const models::db::MyPost& row);

// ---- configuration ----

// The theme of a configuration whose theme is empty.
inline constexpr std::string_view kDefaultTheme = "textual-dark";

// Stored favourites or blocked threads, field by field (created_at from
// cached_at); no defaults.
template <typename Mark>
std::vector<v1::FavoriteItem> favorites_to_items(const std::vector<Mark>& marks) {
  std::vector<v1::FavoriteItem> items;
  items.reserve(marks.size());
  for (const auto& m : marks) {
    v1::FavoriteItem& item = items.emplace_back();
    item.set_thread_id(m.thread_id);
    item.set_forum_id(m.forum_id);
    item.set_title(m.title);
    item.set_note(m.note);
    item.set_created_at(m.cached_at);
    item.set_forum_name(m.forum_name);
    item.set_user_hash(m.user_hash);
    item.set_name(m.name);
  }
  return items;
}

// The configuration as the front end reads it: every field copied, an
// empty theme as "textual-dark", auto_trim always present, and the given
// favourites.
v1::AppConfig app_config_message(const AppConfig& config, std::vector<v1::FavoriteItem> favorites);

// Whether a fetched notice counts as new against the newest stored notice
// read before archiving it (none: nothing stored, or the read failed).
bool notice_is_new(std::optional<std::int64_t> newest_stored_date, std::int64_t fetched_date);
// An active notice is shown unless it was dismissed and is not new; an
// inactive one is never shown and reports dismissed false.
v1::NoticeResponse notice_response(std::int64_t date, std::string content, bool enable, bool dismissed,
                                   bool is_new);
// updated_date: the date of the stored notice that was updated, 0 when none
// was; success is true exactly when it is not 0.
v1::NoticeDismissResponse notice_dismiss_response(std::int64_t updated_date);

}  // namespace orvel::core::handlers
