/*
 * Converts forum API models and local database rows into the response messages the handlers
 * return. The shared helpers set_post and set_entry fill a Post and its forum id, so the thread,
 * reply, reference and archived paths all fill post fields the same way. Times held as API
 * timestamps are formatted by utc_time_text, while times from stored rows are passed on as their
 * stored text. Counts that may exceed the 32-bit response fields keep only their low 32 bits,
 * while byte figures saturate at the int64 limits. Paged answers derive their page count with
 * page_count.
 */
#include "core/src/handlers/converters.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include "core/src/storage/db/thread.h"

namespace orvel::core::handlers {

namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// On overflow, subtracting a negative b means the true result is above the maximum, and a positive
// b means it is below the minimum. Example: saturating_sub(kInt64Min, 1) gives kInt64Min.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? kInt64Max : kInt64Min;
}

// When the product overflows, operands with equal signs mean a positive true result, so it
// saturates to the maximum; otherwise it saturates to the minimum.
std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (!__builtin_mul_overflow(a, b, &out)) return out;
  return (a < 0) == (b < 0) ? kInt64Max : kInt64Min;
}

// Unsigned sizes above INT64_MAX are pinned at INT64_MAX instead of wrapping to a negative number.
std::int64_t saturating_int64(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(kInt64Max) ? kInt64Max : static_cast<std::int64_t>(v);
}

// Moves the items into the response and stores total and pages as their low 32 bits, cast to the
// field's own type. Example: a total of 2^32 + 5 is sent as 5.
template <typename Response, typename Item>
Response paged(std::vector<Item> items, std::int64_t total, std::int64_t pages) {
  Response out;
  out.mutable_items()->Reserve(static_cast<int>(items.size()));
  for (Item& item : items) *out.add_items() = std::move(item);
  out.set_total(static_cast<decltype(out.total())>(low_32_bits(static_cast<std::uint64_t>(total))));
  out.set_total_pages(static_cast<decltype(out.total_pages())>(low_32_bits(static_cast<std::uint64_t>(pages))));
  return out;
}

// The API timestamp goes out as UTC text; every other field is copied as it is.
void set_post(v1::Post& out, const models::api::BasePost& post) {
  out.set_id(post.id);
  out.set_user_hash(post.user_hash);
  out.set_name(post.name);
  out.set_title(post.title);
  out.set_content(post.content);
  out.set_now(utc_time_text(post.now));
  out.set_img(post.img);
  out.set_ext(post.ext);
  out.set_admin(post.admin);
  out.set_sage(post.sage);
  out.set_hide(post.hide);
  out.set_reply_count(post.reply_count);
}

// The forum id is passed separately from the post, so callers can supply their own value, as the
// archived replies do with 0.
void set_entry(v1::ThreadEntry& entry, const models::api::BasePost& post, std::int32_t fid) {
  set_post(*entry.mutable_post(), post);
  entry.set_fid(fid);
}

}  // namespace

// Formats a timestamp as "YYYY-MM-DD HH:MM:SS" in UTC and ignores anything below a second. Seconds
// are clamped to years 1 through 9999, so the year always has four digits and the text fits the
// buffer. floor<days> rounds negative instants down, so the time of day is never negative: -1
// gives "1969-12-31 23:59:59".
std::string utc_time_text(const models::api::Timestamp& t) {
  using namespace std::chrono;
  constexpr std::int64_t kFirst = -62135596800;  // 0001-01-01 00:00:00
  constexpr std::int64_t kLast = 253402300799;   // 9999-12-31 23:59:59
  const std::int64_t s = std::clamp(t.seconds, kFirst, kLast);
  const sys_seconds instant{seconds(s)};
  const sys_days day = floor<days>(instant);
  const year_month_day date(day);
  const hh_mm_ss clock(instant - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02ld:%02ld:%02ld", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long>(clock.hours().count()), static_cast<long>(clock.minutes().count()),
                static_cast<long>(clock.seconds().count()));
  return text;
}

std::string utc_now_text() {
  // Truncating to whole seconds matches utc_time_text, which ignores the sub-second part anyway.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return utc_time_text(models::api::Timestamp{now.time_since_epoch().count(), 0});
}

v1::Post post_of(const models::api::BasePost& post) {
  v1::Post out;
  set_post(out, post);
  return out;
}

v1::ThreadItem thread_item_of(const models::api::Thread& thread) {
  v1::ThreadItem item;
  set_entry(*item.mutable_thread(), thread, thread.fid);
  item.mutable_replies()->Reserve(static_cast<int>(thread.replies.size()));
  for (const auto& reply : thread.replies) set_entry(*item.add_replies()->mutable_entry(), reply, reply.fid);
  // remain_replies is set only when the API supplied it, so an absent count stays unset rather
  // than becoming 0.
  if (thread.remain_replies) item.set_remain_replies(*thread.remain_replies);
  return item;
}

v1::ForumListResponse forum_list_response(const std::vector<models::api::ForumGroup>& groups) {
  v1::ForumListResponse out;
  for (const auto& g : groups) {
    v1::ForumGroupItem& group = *out.add_groups();
    group.set_id(g.id);
    group.set_sort(g.sort);
    group.set_name(g.name);
    group.set_status(g.status);
    for (const auto& f : g.forums) {
      v1::ForumItem& forum = *group.add_forums();
      forum.set_id(f.id);
      forum.set_fgroup(f.fgroup);
      forum.set_sort(f.sort);
      forum.set_name(f.name);
      forum.set_show_name(f.show_name);
      forum.set_msg(f.msg);
      forum.set_interval(f.interval);
      forum.set_safe_mode(f.safe_mode);
      forum.set_auto_delete(f.auto_delete);
      forum.set_thread_count(f.thread_count);
      forum.set_permission_level(f.permission_level);
      forum.set_forum_fuse_id(f.forum_fuse_id);
      forum.set_created_at(utc_time_text(f.created_at));
      forum.set_update_at(utc_time_text(f.update_at));
      forum.set_status(f.status);
    }
  }
  return out;
}

v1::TimelineListResponse timeline_list_response(const std::vector<models::api::Timeline>& timelines) {
  v1::TimelineListResponse out;
  for (const auto& t : timelines) {
    v1::TimelineItem& item = *out.add_timelines();
    item.set_id(t.id);
    item.set_name(t.name);
    item.set_display_name(t.display_name);
    item.set_notice(t.notice);
    item.set_max_page(t.max_page);
  }
  return out;
}

v1::ThreadDetailResponse thread_detail_response(const models::api::ThreadPage& page) {
  v1::ThreadDetailResponse out;
  *out.mutable_thread() = thread_item_of(page.thread);
  // Tips on a live page carry tip id 0, unlike stored tips, which carry their row id from
  // tip_reply_item.
  for (const auto& tip : page.tips) {
    v1::ReplyItem& item = *out.add_tips();
    set_post(*item.mutable_post(), tip);
    item.set_tip_id(0);
  }
  out.set_notice(page.text);
  // The page number is narrowed to 32 bits with a plain cast.
  out.set_max_page(static_cast<std::int32_t>(page.number));
  return out;
}

// Builds a detail answer from stored rows alone. Replies get forum id 0, and the tips, notice,
// page count and remaining-reply count stay at their defaults.
v1::ThreadDetailResponse archived_thread_detail_response(models::db::Thread head,
                                                        std::vector<models::db::Reply> replies) {
  v1::ThreadDetailResponse out;
  v1::ThreadItem& item = *out.mutable_thread();
  const models::api::Thread thread = storage::db::thread_row_to_forum_thread(std::move(head));
  set_entry(*item.mutable_thread(), thread, thread.fid);
  for (auto& row : replies) {
    set_entry(*item.add_replies()->mutable_entry(), storage::db::reply_row_to_base_post(std::move(row)), 0);
  }
  return out;
}

v1::ReferenceResponse reference_response(const models::api::Reference& reference) {
  v1::ReferenceResponse out;
  set_post(*out.mutable_post(), reference);
  out.set_status(reference.status);
  return out;
}

// Rounds up without computing total + n - 1. Example: total 25 with page size 10 gives 2 + 1 = 3.
// A page size below 1 counts as 1, so total 7 with size 0 gives 7 and never divides by zero. A
// total of 0 or less gives 0.
std::int64_t page_count(std::int64_t total, std::int64_t page_size) {
  if (total <= 0) return 0;
  const std::int64_t n = page_size < 1 ? 1 : page_size;
  // (total + n - 1) / n without the sum that could overflow.
  return total / n + (total % n != 0 ? 1 : 0);
}

// Wraps rather than clamps: 2^32 + 3 gives 3, and 2^31 gives INT32_MIN.
std::int32_t low_32_bits(std::uint64_t count) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(count)); }

// The bytes held by live pages. Example: page size 4096, 10 pages and 2 free pages give 4096 × 8 =
// 32768. Both steps saturate instead of overflowing.
std::int64_t used_bytes(std::int64_t page_size, std::int64_t page_count, std::int64_t freelist_count) {
  return saturating_mul(page_size, saturating_sub(page_count, freelist_count));
}

v1::FavoritesResponse favorites_response(std::vector<v1::FavoriteItem> items, std::int64_t total,
                                         std::int64_t page_size) {
  return paged<v1::FavoritesResponse>(std::move(items), total, page_count(total, page_size));
}

v1::BlockedThreadsResponse blocked_threads_response(std::vector<v1::FavoriteItem> items, std::int64_t total,
                                                    std::int64_t page_size) {
  return paged<v1::BlockedThreadsResponse>(std::move(items), total, page_count(total, page_size));
}

v1::HistoryResponse history_response(std::vector<v1::HistoryItem> items, std::int64_t total,
                                     std::int64_t page_size) {
  const std::int64_t pages = page_count(total, page_size);
  // Unlike favourites and blocked threads, history always reports at least one page, even when it
  // is empty.
  return paged<v1::HistoryResponse>(std::move(items), total, pages < 1 ? 1 : pages);
}

v1::HistoryItem history_item_of(models::db::Thread row) {
  v1::HistoryItem out;
  // The viewing fields are read before the row is moved into the conversion below, which would
  // otherwise leave them unreadable.
  out.set_last_viewed_page(row.last_viewed_page.value_or(1));
  out.set_last_viewed_at(row.last_viewed_at.value_or(""));
  if (row.last_viewed_reply_id) out.set_last_viewed_reply_id(*row.last_viewed_reply_id);
  const models::api::Thread thread = storage::db::thread_row_to_forum_thread(std::move(row));
  set_entry(*out.mutable_thread(), thread, thread.fid);
  return out;
}

v1::ThreadHistoryResponse thread_history_response(const std::optional<models::db::Thread>& row) {
  v1::ThreadHistoryResponse out;
  out.set_last_viewed_page(1);
  // A row that was never viewed (no last_viewed_at) answers not found, with page 1.
  if (!row || !row->last_viewed_at) return out;
  out.set_found(true);
  out.set_last_viewed_page(row->last_viewed_page.value_or(1));
  if (row->last_viewed_reply_id) out.set_last_viewed_reply_id(*row->last_viewed_reply_id);
  return out;
}

v1::ReplyItem tip_reply_item(const models::db::Tip& tip) {
  v1::ReplyItem out;
  v1::Post& post = *out.mutable_post();
  // A missing API id becomes the fixed value 9999999, and an empty name or title becomes the fixed
  // placeholder text. The stored publish time is passed on as text.
  post.set_id(tip.api_id.value_or(9999999));
  post.set_user_hash(tip.user_hash);
  post.set_name(tip.name.empty() ? "无名氏" : tip.name);
  post.set_title(tip.title.empty() ? "无标题" : tip.title);
  post.set_content(tip.content);
  post.set_now(tip.published_at);
  post.set_img(tip.img);
  post.set_ext(tip.ext);
  post.set_admin(tip.admin);
  post.set_sage(tip.sage);
  post.set_hide(tip.hide);
  out.set_tip_id(tip.id);
  return out;
}

// Same paging rules as paged, but the items go into the tips field.
v1::TipsResponse tips_response(const std::vector<models::db::Tip>& tips, std::int64_t total,
                               std::int64_t page_size) {
  v1::TipsResponse out;
  out.mutable_tips()->Reserve(static_cast<int>(tips.size()));
  for (const auto& tip : tips) *out.add_tips() = tip_reply_item(tip);
  out.set_total(low_32_bits(static_cast<std::uint64_t>(total)));
  out.set_total_pages(low_32_bits(static_cast<std::uint64_t>(page_count(total, page_size))));
  return out;
}

v1::StorageStatsResponse storage_stats_response(const StorageFigures& f) {
  v1::StorageStatsResponse out;
  // Byte sizes saturate at INT64_MAX, while counts keep only their low 32 bits.
  out.set_database_size(saturating_int64(f.database_size));
  out.set_thread_count(low_32_bits(f.thread_count));
  out.set_reply_count(low_32_bits(f.reply_count));
  out.set_favorite_count(low_32_bits(f.favorite_count));
  out.set_oldest_cached_at(f.oldest_cached_at);
  out.set_my_post_count(low_32_bits(f.my_post_count));
  out.set_newest_cached_at(f.newest_cached_at);
  out.set_my_thread_count(low_32_bits(f.my_thread_count));
  out.set_my_reply_count(low_32_bits(f.my_reply_count));
  out.set_tip_count(low_32_bits(f.tip_count));
  out.set_used_bytes(used_bytes(f.page_size, f.page_count, f.freelist_count));
  out.set_index_document_count(saturating_int64(f.index_document_count));
  out.set_index_size(saturating_int64(f.index_size));
  out.set_blocked_thread_count(low_32_bits(f.blocked_thread_count));
  return out;
}

v1::MaintenanceStatusResponse maintenance_status_response(bool running, const MaintenanceStatus* last) {
  v1::MaintenanceStatusResponse out;
  out.set_running(running);
  // With no earlier run recorded, only the running flag is set. counts[0] is sent as deleted and
  // counts[1] as kept.
  if (last != nullptr) {
    out.set_last_success(last->success);
    out.set_last_error(last->message);
    out.set_last_deleted(low_32_bits(last->counts[0]));
    out.set_last_kept(low_32_bits(last->counts[1]));
  }
  return out;
}

bool notice_is_new(std::optional<std::int64_t> newest_stored_date, std::int64_t fetched_date) {
  // A notice is new when nothing is stored or its date is strictly later. An equal date is not
  // new.
  return !newest_stored_date || *newest_stored_date < fetched_date;
}

v1::NoticeResponse notice_response(std::int64_t date, std::string content, bool enable, bool dismissed,
                                   bool is_new) {
  v1::NoticeResponse out;
  out.set_date(date);
  out.set_content(std::move(content));
  out.set_enable(enable);
  // Dismissed is reported only for an enabled notice. The notice is shown when it is enabled and
  // is either not dismissed or new. Example: enabled, dismissed and not new gives show false.
  out.set_dismissed(enable && dismissed);
  out.set_show(enable && (!dismissed || is_new));
  return out;
}

v1::NoticeDismissResponse notice_dismiss_response(std::int64_t updated_date) {
  v1::NoticeDismissResponse out;
  // A returned date of 0 is reported as failure.
  out.set_success(updated_date != 0);
  out.set_date(updated_date);
  return out;
}

v1::AppConfig app_config_message(const AppConfig& c, std::vector<v1::FavoriteItem> favorites) {
  v1::AppConfig out;
  // An empty theme is answered as the default, the same rule config_from_message applies.
  out.set_theme(c.theme.empty() ? std::string(kDefaultTheme) : c.theme);
  for (const auto& cookie : c.cookies) {
    auto* item = out.add_cookies();
    item->set_user_hash(cookie.user_hash);
    item->set_cookie_value(cookie.cookie_value);
  }
  out.set_active_user_hash(c.active_user_hash);
  for (const auto& uuid : c.subscription_uuids) out.add_subscription_uuids(uuid);
  out.set_active_subscription_uuid(c.active_subscription_uuid);
  out.set_app_log_level(c.app_log_level);
  out.set_log_level(c.log_level);
  out.set_use_system_proxy(c.use_system_proxy);
  out.set_proxy_url(c.proxy_url);
  out.set_proxy_username(c.proxy_username);
  out.set_proxy_password(c.proxy_password);
  out.set_encrypted_dns_url(c.encrypted_dns_url);
  out.set_base_api_url(c.base_api_url);
  out.set_post_api_url(c.post_api_url);
  out.set_image_cdn_url(c.image_cdn_url);
  out.set_minimal_mode(c.minimal_mode);
  out.set_no_image_mode(c.no_image_mode);
  out.set_image_render_mode(c.image_render_mode);
  out.set_sync_feed_to_favorite(c.sync_feed_to_favorite);
  out.set_spoiler_hover_all(c.spoiler_hover_all);
  out.set_mouse_back(c.mouse_back);
  out.set_continue_browse(c.continue_browse);
  out.set_show_recent_replies(c.show_recent_replies);
  out.set_show_recent_replies_divider(c.show_recent_replies_divider);
  out.set_classic_link_color(c.classic_link_color);
  auto* trim = out.mutable_auto_trim();
  trim->set_enabled(c.auto_trim.enabled);
  trim->set_keep_recent_days(c.auto_trim.keep_recent_days);
  trim->set_keep_min_count(c.auto_trim.keep_min_count);
  trim->set_count_by_published_at(c.auto_trim.count_by_published_at);
  trim->set_use_recent_days(c.auto_trim.use_recent_days);
  trim->set_use_min_count(c.auto_trim.use_min_count);
  for (auto& f : favorites) *out.add_favorites() = std::move(f);
  for (const auto& w : c.search_extra_words) out.add_search_extra_words(w);
  out.set_use_builtin_search_words(c.use_builtin_search_words);
  return out;
}

v1::LastPostResponse last_post_response(const std::optional<models::api::LastPost>& last) {
  v1::LastPostResponse out;
  // With no last post, the answer is an empty message with found false.
  if (!last) return out;
  out.set_found(true);
  out.set_id(last->id);
  out.set_resto(last->resto);
  out.set_user_hash(last->user_hash);
  out.set_content(last->content);
  out.set_now(utc_time_text(last->now));
  return out;
}

v1::MyPost my_post_message(const models::db::MyPost& row) {
  v1::MyPost out;
  out.set_local_id(row.local_id);
  if (row.post_id) out.set_post_id(*row.post_id);
  if (row.thread_id) out.set_thread_id(*row.thread_id);
  out.set_page_num(static_cast<std::int32_t>(row.page_num));
  // Only the exact text "reply" maps to 1; every other value maps to 0.
  out.set_post_type(row.post_type == "reply" ? 1 : 0);
  if (row.forum_id) out.set_forum_id(*row.forum_id);
  out.set_user_hash(row.user_hash);
  out.set_content(row.content);
  out.set_published_at(row.published_at);
  out.set_ext(row.ext);
  out.set_img(row.img);
  return out;
}

v1::Post archived_thread_post(models::db::Thread row) {
  v1::Post out;
  set_post(out, storage::db::thread_row_to_forum_thread(std::move(row)));
  return out;
}

v1::Post archived_reply_post(models::db::Reply row) {
  v1::Post out;
  set_post(out, storage::db::reply_row_to_base_post(std::move(row)));
  return out;
}

// Only the id (0 when absent), user hash, content and time are filled. The time is the stored
// text, not reformatted.
v1::Post own_post_of(const models::db::MyPost& row) {
  v1::Post out;
  out.set_id(row.post_id.value_or(0));
  out.set_user_hash(row.user_hash);
  out.set_content(row.content);
  out.set_now(row.published_at);
  return out;
}

// Each feed thread is converted field by field, with its time formatted by utc_time_text.
std::vector<v1::FeedThreadItem> feed_threads_to_items(const std::vector<models::api::FeedThread>& threads) {
  std::vector<v1::FeedThreadItem> items;
  items.reserve(threads.size());
  for (const auto& t : threads) {
    v1::FeedThreadItem& item = items.emplace_back();
    item.set_id(t.id);
    item.set_fid(t.fid);
    item.set_img(t.img);
    item.set_ext(t.ext);
    item.set_now(utc_time_text(t.now));
    item.set_user_hash(t.user_hash);
    item.set_name(t.name);
    item.set_title(t.title);
    item.set_content(t.content);
    item.set_admin(t.admin);
  }
  return items;
}

}  // namespace orvel::core::handlers
