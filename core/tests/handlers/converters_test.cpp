/*
 * Exercises the converters that turn database and forum records, storage figures and flags into
 * reply messages, and pins the arithmetic they share: page counts rounded up, byte counts clamped
 * to the int64 range, counts cut to their low 32 bits. Most tests are tables of inputs and
 * expected results, with each row's inputs streamed into the failure text so the failing row can
 * be found. The golden-bytes test serializes whole messages and compares them through the hex
 * helper with fixed byte strings, so a change in which fields a converter sets shows up even where
 * the values read the same.
 */
#include "core/src/handlers/converters.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/text.h"
#include "core/src/handlers/search_wire.h"

namespace orvel::core::handlers {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The message's bytes as upper-case hex pairs separated by blanks.
std::string hex(const google::protobuf::MessageLite& message) {
  std::string out;
  for (const unsigned char c : message.SerializeAsString()) {
    // A blank goes only between bytes, so an empty message gives an empty string, which is what
    // the rows expecting no bytes compare against.
    if (!out.empty()) out.push_back(' ');
    // High nibble first, then the low one, so every byte takes two digits even when it is below
    // 16.
    out.push_back(base::hex_digit_upper(c >> 4));
    out.push_back(base::hex_digit_upper(c & 15));
  }
  return out;
}

TEST(Converters, page_counts_round_a_partial_page_up) {
  // A partial page adds one: 45 by 20 gives 20, 20 and 5, so 3 pages, while 40 by 20 stays at 2; a
  // total of zero or below gives no pages, and kMax by 2 needs kMax / 2 + 1 because kMax is odd.
  const struct {
    std::int64_t total, page_size, pages;
  } cases[] = {
      {45, 20, 3}, {40, 20, 2}, {0, 20, 0}, {1, 1, 1}, {1, 1000, 1},
      {kMax, 2, kMax / 2 + 1},  // no overflow in total + page_size - 1
      {kMax, kMax, 1},
      {7, 0, 7},                // a size below 1 counts as 1
      {-3, 10, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(page_count(c.total, c.page_size), c.pages) << c.total << "/" << c.page_size;
}

TEST(Converters, used_bytes_saturates_the_difference_and_the_product) {
  // The rows fit page_size times (page_count minus freelist_count), each step clamped to the int64
  // range: 4096 * (10 - 2) = 32768; kMin - 1 stops at kMin; kMax + 1 stops at kMax; in the last
  // row the difference saturates first and 2 * kMax then saturates again.
  const struct {
    std::int64_t page_size, page_count, freelist_count, used;
  } cases[] = {
      {4096, 10, 2, 32768},
      {0, 10, 2, 0},
      {4096, 2, 10, -32768},      // as the PRAGMAs give it, not clamped at 0
      {kMax, 2, 0, kMax},         // product above the limit
      {kMax, -2, 0, kMin},        // product below the limit
      {1, kMin, 1, kMin},         // difference below the limit
      {1, kMax, -1, kMax},        // difference above the limit
      {2, kMax, -1, kMax},        // both
  };
  for (const auto& c : cases) {
    EXPECT_EQ(used_bytes(c.page_size, c.page_count, c.freelist_count), c.used)
        << c.page_size << " " << c.page_count << " " << c.freelist_count;
  }
}

TEST(Converters, counts_travel_as_their_low_32_bits) {
  // Bits above the low 32 are dropped and the rest read as signed: 2^32 + 5 keeps 5 and 4294967295
  // becomes -1. The minimum is written -2147483647 - 1 because the literal 2147483648 does not fit
  // an int before it is negated.
  const struct {
    std::uint64_t count;
    std::int32_t sent;
  } cases[] = {
      {0, 0}, {2147483647, 2147483647}, {2147483648u, -2147483647 - 1}, {4294967295u, -1}, {4294967296u + 5, 5},
  };
  for (const auto& c : cases) EXPECT_EQ(low_32_bits(c.count), c.sent) << c.count;
}

TEST(Converters, stored_tip_becomes_a_reply_item) {
  models::db::Tip tip;
  tip.id = 7;
  tip.user_hash = "abc";
  tip.content = "<b>hi</b>";
  tip.published_at = "2024-01-02 03:04:05";
  tip.img = "2024/a";
  tip.ext = ".png";
  tip.sage = true;
  tip.cached_at = "2024-02-02 00:00:00";
  // A tip with no api_id gets the fixed id 9999999 and fixed name and title texts; the other
  // fields are copied, admin is false and the reply count is 0.
  const v1::ReplyItem anonymous = tip_reply_item(tip);
  EXPECT_EQ(anonymous.post().id(), 9999999);
  EXPECT_EQ(anonymous.post().name(), "无名氏");
  EXPECT_EQ(anonymous.post().title(), "无标题");
  EXPECT_EQ(anonymous.post().now(), "2024-01-02 03:04:05");
  EXPECT_EQ(anonymous.post().content(), "<b>hi</b>");
  EXPECT_EQ(anonymous.post().img(), "2024/a");
  EXPECT_EQ(anonymous.post().ext(), ".png");
  EXPECT_TRUE(anonymous.post().sage());
  EXPECT_FALSE(anonymous.post().admin());
  EXPECT_EQ(anonymous.post().reply_count(), 0u);
  EXPECT_EQ(anonymous.tip_id(), 7);

  tip.api_id = 0;  // a forum number of 0 is still the tip's own
  tip.name = "Admin";
  tip.title = "公告";
  // Once api_id, name and title are set, each replaces its fixed default.
  const v1::ReplyItem named = tip_reply_item(tip);
  EXPECT_EQ(named.post().id(), 0);
  EXPECT_EQ(named.post().name(), "Admin");
  EXPECT_EQ(named.post().title(), "公告");

  // total comes from the argument, not from the two tips passed, and total_pages is 41 by 20
  // rounded up, 3.
  const v1::TipsResponse page = tips_response({tip, tip}, 41, 20);
  EXPECT_EQ(page.tips_size(), 2);
  EXPECT_EQ(page.total(), 41);
  EXPECT_EQ(page.total_pages(), 3);
}

TEST(Converters, notice_is_shown_when_active_and_not_silenced_or_new) {
  // The rows give the rule: the notice shows only when enabled and either not dismissed or new
  // since the dismissal; dismissed is sent only while enabled, and enable is echoed as given.
  const struct {
    bool enable, dismissed, is_new;
    bool shown, dismissed_sent;
  } cases[] = {
      {true, false, false, true, false},
      {true, false, true, true, false},
      {true, true, true, true, true},
      {true, true, false, false, true},
      {false, false, true, false, false},
      {false, true, true, false, false},
  };
  for (const auto& c : cases) {
    const v1::NoticeResponse r = notice_response(20240101, "text", c.enable, c.dismissed, c.is_new);
    EXPECT_EQ(r.show(), c.shown) << c.enable << c.dismissed << c.is_new;
    EXPECT_EQ(r.dismissed(), c.dismissed_sent) << c.enable << c.dismissed << c.is_new;
    EXPECT_EQ(r.enable(), c.enable);
  }
  // A notice is new when nothing is stored or the stored value is below the current one; an equal
  // or greater stored value is not new.
  EXPECT_TRUE(notice_is_new(std::nullopt, 5));
  EXPECT_TRUE(notice_is_new(4, 5));
  EXPECT_FALSE(notice_is_new(5, 5));
  EXPECT_FALSE(notice_is_new(6, 5));
}

// The exact bytes of what the converters build where the encoding has a
// corner: values left out, zero values that must still be written (an
// optional field the converter sets), negative int32 in 10 bytes.
TEST(ResponseEncoding, golden_bytes_of_status_and_user_data_responses) {
  // Figures at the edges tested above: a thread count one past the int32 maximum and a page size
  // of kMax.
  StorageFigures big;
  big.thread_count = 2147483648u;
  big.page_size = kMax;
  big.page_count = 3;
  const MaintenanceStatus failed_run{"e", {0, 0}, false};
  const storage::index::RebuildStatus failed_rebuild{"x", false};
  models::db::Thread viewed;
  viewed.last_viewed_at = "2024-01-02 03:04:05";
  // The copy adds page 3 and reply id 0 to a view time alone, the zero that an optional field must
  // still carry into the bytes.
  models::db::Thread viewed_at_reply = viewed;
  viewed_at_reply.last_viewed_page = 3;
  viewed_at_reply.last_viewed_reply_id = 0;
  // A stored thread with no view time encodes like no thread at all, a negative zero score like a
  // zero one, and an empty highlight term still takes bytes because each element of a repeated
  // field is written, even an empty one.
  const struct {
    std::string name;
    const google::protobuf::MessageLite& message;
    std::string bytes;
  } cases[] = {
      {"thread never viewed", thread_history_response(std::nullopt), "10 01"},
      {"thread viewed, no page stored", thread_history_response(viewed), "08 01 10 01"},
      {"thread viewed at reply 0 of page 3", thread_history_response(viewed_at_reply), "08 01 10 03 18 00"},
      {"thread stored, never viewed", thread_history_response(models::db::Thread{}), "10 01"},
      {"failed rebuild, no index", search_index_status_response(false, false, &failed_rebuild, std::nullopt, ""),
       "18 00 22 01 78"},
      {"no rebuild yet, empty index", search_index_status_response(true, false, nullptr, 0, ""), "08 01 28 00"},
      {"maintenance before any run", maintenance_status_response(false, nullptr), ""},
      {"maintenance running", maintenance_status_response(true, nullptr), "08 01"},
      {"maintenance failed", maintenance_status_response(false, &failed_run), "10 00 1A 01 65"},
      {"dismiss of an unknown date", notice_dismiss_response(0), ""},
      {"dismiss done", notice_dismiss_response(300), "08 01 10 AC 02"},
      {"inactive notice", notice_response(1, "", false, true, true), "08 01"},
      {"statistics", storage_stats_response(big), "10 80 80 80 80 F8 FF FF FF FF 01 58 FF FF FF FF FF FF FF FF 7F"},
      {"45 favourites by 20", favorites_response({}, 45, 20), "10 2D 18 03"},
      {"no favourites", favorites_response({}, 0, 20), ""},
      {"no blocked threads", blocked_threads_response({}, 0, 20), ""},
      {"empty history", history_response({}, 0, 20), "18 01"},
      {"history of 21 by 20", history_response({}, 21, 20), "10 15 18 02"},
      {"no last post", last_post_response(std::nullopt), ""},
      {"a zero score", search_hit(0, "", 0, 0.0F, 0, std::nullopt), ""},
      {"a negative zero score goes out as zero", search_hit(0, "", 0, -0.0F, 0, std::nullopt), ""},
      {"score 1.0", search_hit(0, "", 0, 1.0F, 0, std::nullopt), "2D 00 00 80 3F"},
      {"an empty highlight term", search_response({}, {""}, false, 0), "12 00"},
      {"a count above int32", search_response({}, {}, false, 4294967295u), "20 FF FF FF FF FF FF FF FF FF 01"},
  };
  // Comparing hex text puts both byte strings in a failure, labelled by the row name.
  for (const auto& c : cases) EXPECT_EQ(hex(c.message), c.bytes) << c.name;
}

// What the converters decide for the forum's records: which optional
// fields they set, the forum of each slot, and the values they pass on
// unchanged however large or negative.
TEST(Converters, browsing_records_keep_presence_forums_and_extreme_values) {
  // remain_replies stays absent while unset and is present once set, even to 0; each entry keeps
  // its own fid, 4 for the thread and 7 for its reply.
  models::api::Thread thread;
  thread.fid = 4;
  models::api::Post reply;
  reply.fid = 7;
  thread.replies = {reply};
  const v1::ThreadItem without_remain = thread_item_of(thread);
  EXPECT_FALSE(without_remain.has_remain_replies());
  EXPECT_EQ(without_remain.thread().fid(), 4);
  ASSERT_EQ(without_remain.replies_size(), 1);
  EXPECT_EQ(without_remain.replies(0).entry().fid(), 7);
  thread.remain_replies = 0;
  const v1::ThreadItem remain_zero = thread_item_of(thread);
  EXPECT_TRUE(remain_zero.has_remain_replies());
  EXPECT_EQ(remain_zero.remain_replies(), 0u);

  models::db::MyPost placeholder;
  placeholder.local_id = 3;
  placeholder.post_id = 0;
  placeholder.post_type = "reply";
  // A post_id of 0 is still present, while unset thread and forum ids stay absent; post_type maps
  // "reply" to 1 and "thread" to 0.
  const v1::MyPost numbered = my_post_message(placeholder);
  EXPECT_TRUE(numbered.has_post_id());
  EXPECT_FALSE(numbered.has_thread_id());
  EXPECT_FALSE(numbered.has_forum_id());
  EXPECT_EQ(numbered.post_type(), 1);
  placeholder.post_id.reset();
  placeholder.post_type = "thread";
  const v1::MyPost unnumbered = my_post_message(placeholder);
  EXPECT_FALSE(unnumbered.has_post_id());
  EXPECT_EQ(unnumbered.post_type(), 0);

  models::api::Timeline timeline;
  // A max_page above the int32 range and a negative safe_mode pass through unchanged.
  timeline.max_page = 2147483648u;
  EXPECT_EQ(timeline_list_response({timeline}).timelines(0).max_page(), 2147483648u);
  models::api::ForumGroup group;
  group.forums.emplace_back().safe_mode = -1;
  EXPECT_EQ(forum_list_response({group}).groups(0).forums(0).safe_mode(), -1);

  models::api::LastPost last;
  last.id = 5;
  // A resto of 0 still counts as a found last post.
  last.resto = 0;
  const v1::LastPostResponse found = last_post_response(last);
  EXPECT_TRUE(found.found());
  EXPECT_EQ(found.id(), 5);
}

}  // namespace
}  // namespace orvel::core::handlers
