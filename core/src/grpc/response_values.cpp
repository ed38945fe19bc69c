/*
 * Builds the protobuf answers of the core service from plain figures and narrows 64-bit values to
 * the wire fields. Counts sent in 32-bit fields keep only their low 32 bits, while sizes and byte
 * totals saturate at the int64 bounds. The paged list answers share one template that moves the
 * items in and derives the page count from the total and the page size.
 */
#include "core/src/grpc/response_values.h"

#include <limits>

namespace orvel::core::rpc {

namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  // Subtraction overflows only when the signs differ. With b negative the true result is above the
  // maximum; otherwise it is below the minimum.
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? kInt64Max : kInt64Min;
}

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (!__builtin_mul_overflow(a, b, &out)) return out;
  // Equal signs give a positive true product, which is clamped to the maximum; different signs are
  // clamped to the minimum.
  return (a < 0) == (b < 0) ? kInt64Max : kInt64Min;
}

std::int64_t saturating_int64(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(kInt64Max) ? kInt64Max : static_cast<std::int64_t>(v);
}

template <typename Response, typename Item>
Response paged(std::vector<Item> items, std::int64_t total, std::int64_t pages) {
  Response out;
  out.mutable_items()->Reserve(static_cast<int>(items.size()));
  for (Item& item : items) *out.add_items() = std::move(item);
  // Total and pages are cut to their low 32 bits, then cast to whatever integer type the response
  // field has.
  out.set_total(static_cast<decltype(out.total())>(low_32_bits(static_cast<std::uint64_t>(total))));
  out.set_total_pages(static_cast<decltype(out.total_pages())>(low_32_bits(static_cast<std::uint64_t>(pages))));
  return out;
}

}  // namespace

std::int64_t page_count(std::int64_t total, std::int64_t page_size) {
  // A zero or negative total has no pages, and a page size below 1 counts as 1.
  if (total <= 0) return 0;
  // Example: a total of 10 with page size 3 gives 10/3 = 3, plus 1 for the remainder, so 4 pages.
  const std::int64_t n = page_size < 1 ? 1 : page_size;
  // (total + n - 1) / n without the sum that could overflow.
  return total / n + (total % n != 0 ? 1 : 0);
}

// Keeps the low 32 bits as a signed value: 2^32 + 5 gives 5, and 0xFFFFFFFF gives -1.
std::int32_t low_32_bits(std::uint64_t count) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(count)); }

std::int64_t used_bytes(std::int64_t page_size, std::int64_t page_count, std::int64_t freelist_count) {
  // Counts the bytes in pages not on the free list, with each step saturating instead of
  // overflowing. Page size 4096, 100 pages and 10 free gives 368640.
  return saturating_mul(page_size, saturating_sub(page_count, freelist_count));
}

// Negative zero compares equal to zero, so it comes out as positive zero. Every other value, NaN
// included, passes through unchanged.
float wire_float(float value) { return value == 0.0f ? 0.0f : value; }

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
  // Unlike the other lists, history reports at least one page, even with no items.
  return paged<v1::HistoryResponse>(std::move(items), total, pages < 1 ? 1 : pages);
}

v1::ReplyItem tip_reply_item(const models::db::Tip& tip) {
  v1::ReplyItem out;
  v1::Post& post = *out.mutable_post();
  // Without an api_id the post gets a fixed id, and an empty name or title is replaced by a fixed
  // default text.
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
  if (last != nullptr) {
    out.set_last_success(last->success);
    out.set_last_error(last->message);
    // The first count goes out as deleted and the second as kept. With no last run, these fields
    // keep their defaults.
    out.set_last_deleted(low_32_bits(last->counts[0]));
    out.set_last_kept(low_32_bits(last->counts[1]));
  }
  return out;
}

bool notice_is_new(std::optional<std::int64_t> newest_stored_date, std::int64_t fetched_date) {
  // With nothing stored yet, any fetched notice counts as new; otherwise only a strictly later
  // date does.
  return !newest_stored_date || *newest_stored_date < fetched_date;
}

v1::NoticeResponse notice_response(std::int64_t date, std::string content, bool enable, bool dismissed,
                                   bool is_new) {
  v1::NoticeResponse out;
  out.set_date(date);
  out.set_content(std::move(content));
  out.set_enable(enable);
  // A disabled notice is never reported as dismissed or shown. An enabled one is shown when it is
  // not dismissed or when it is new.
  out.set_dismissed(enable && dismissed);
  out.set_show(enable && (!dismissed || is_new));
  return out;
}

v1::NoticeDismissResponse notice_dismiss_response(std::int64_t updated_date) {
  v1::NoticeDismissResponse out;
  // A date of zero marks that nothing was updated.
  out.set_success(updated_date != 0);
  out.set_date(updated_date);
  return out;
}

}  // namespace orvel::core::rpc
