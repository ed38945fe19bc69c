// The values that the user-data and status responses carry, computed from
// what the store, the maintenance record and the notice mirror give. The
// handlers build these responses only through the functions here, so that
// each rule (page counts, the 32-bit counts, the saturating size, the
// notice's show flag, a stored tip as a post) lives in one place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/proto/core/v1/core.pb.h"
#include "core/src/models/db/models.h"
#include "core/src/storage/db/maintenance.h"

namespace orvel::core::rpc {

namespace v1 = ::core::v1;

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

// A float field is left out when it compares equal to 0; libprotobuf looks
// at the bits and would write −0.0, so a zero score is sent as +0.0.
float wire_float(float value);

v1::FavoritesResponse favorites_response(std::vector<v1::FavoriteItem> items, std::int64_t total,
                                         std::int64_t page_size);
v1::BlockedThreadsResponse blocked_threads_response(std::vector<v1::FavoriteItem> items, std::int64_t total,
                                                    std::int64_t page_size);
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

}  // namespace orvel::core::rpc
