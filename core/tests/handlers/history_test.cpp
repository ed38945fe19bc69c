// History and tips: recording and paging positions, the archive from the
// page cache, and the tips' store-side paging.
#include "core/src/handlers/history.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "core/src/handlers/tips.h"
#include "core/src/storage/memory/caches.h"
#include "core/tests/handlers/local_handler_fixture.h"

namespace orvel::core::handlers {
namespace {

class HistoryTest : public testing::LocalHandlerTest {
 protected:
  // Sets top_reply_id only when one is given, so leaving it out and sending 0 are different
  // requests. Returns true only when the call succeeds and the response reports success.
  bool touch(std::int32_t id, std::int32_t page, std::optional<std::int32_t> top = std::nullopt) {
    v1::TouchThreadViewRequest r;
    r.set_thread_id(id);
    r.set_page(page);
    if (top) r.set_top_reply_id(*top);
    auto answer = call(&touch_thread_view, std::move(r));
    EXPECT_TRUE(answer) << answer.error().message;
    return answer && answer->success();
  }
  // On a failed call the expectation fails and a default response comes back, so later checks read
  // its defaults.
  v1::ThreadHistoryResponse history_of(std::int32_t id) {
    v1::GetThreadHistoryRequest r;
    r.set_thread_id(id);
    auto answer = call(&get_thread_history, std::move(r));
    EXPECT_TRUE(answer) << answer.error().message;
    return answer ? *answer : v1::ThreadHistoryResponse{};
  }
  v1::HistoryResponse list(std::uint32_t page, std::uint32_t size) {
    v1::ListHistoryRequest r;
    r.set_page(page);
    r.set_page_size(size);
    auto answer = call(&list_history, std::move(r));
    EXPECT_TRUE(answer) << answer.error().message;
    return answer ? *answer : v1::HistoryResponse{};
  }
  // Inserts a tip whose content is "tip n" and whose content_hash is n. cached_at decides its
  // place in the newest-first order.
  void add_tip(int n, std::string cached_at) {
    sql("INSERT INTO tips (api_id, user_hash, name, title, content, content_hash, published_at, img, ext, admin, "
        "sage, hide, cached_at) VALUES (NULL, '', '', '', 'tip " + std::to_string(n) + "', " + std::to_string(n) +
        ", '', '', '', 0, 0, 0, '" + cached_at + "')");
  }
};

TEST_F(HistoryTest, a_position_is_recorded_kept_and_forgotten) {
  add_thread({.id = 5, .forum_id = 4, .title = "t", .cached_at = "2024-01-01 00:00:00"});
  ASSERT_TRUE(touch(5, 0, 77));
  auto h = history_of(5);
  EXPECT_TRUE(h.found());
  EXPECT_EQ(h.last_viewed_page(), 1u);  // page 0 is stored as 1
  EXPECT_EQ(h.last_viewed_reply_id(), 77);
  // Without a reply id the stored one stays; 0 forgets it.
  ASSERT_TRUE(touch(5, 3));
  h = history_of(5);
  EXPECT_EQ(h.last_viewed_page(), 3u);
  EXPECT_EQ(h.last_viewed_reply_id(), 77);
  // A page of INT_MIN is stored as 1, as page 0 is, and an explicit reply id of 0 removes the
  // stored one.
  ASSERT_TRUE(touch(5, INT_MIN, 0));
  h = history_of(5);
  EXPECT_EQ(h.last_viewed_page(), 1u);
  EXPECT_FALSE(h.has_last_viewed_reply_id());

  // A thread neither archived nor cached: success, nothing recorded.
  ASSERT_TRUE(touch(6, 2, 1));
  EXPECT_FALSE(history_of(6).found());
  // A thread with nothing recorded still answers page 1.
  EXPECT_EQ(history_of(6).last_viewed_page(), 1u);

  // A reply id alone is no history; a clear keeps the reply id.
  ASSERT_TRUE(touch(5, 2, 9));
  auto cleared = call(&clear_history, v1::EmptyRequest{});
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->deleted_count(), 1);
  h = history_of(5);
  EXPECT_FALSE(h.found());
  EXPECT_FALSE(h.has_last_viewed_reply_id());
  EXPECT_EQ(list(1, 20).items_size(), 0);
  ASSERT_TRUE(touch(5, 4));
  EXPECT_EQ(history_of(5).last_viewed_reply_id(), 9);
  // The second clear deletes the history recorded by the page-4 touch, and the third clear finds
  // none.
  EXPECT_EQ(call(&clear_history, v1::EmptyRequest{})->deleted_count(), 1);
  EXPECT_EQ(call(&clear_history, v1::EmptyRequest{})->deleted_count(), 0);
}

TEST_F(HistoryTest, a_thread_only_in_the_page_cache_is_archived_then_recorded) {
  models::api::ThreadPage page;
  page.thread.id = 42;
  page.thread.fid = 4;
  page.thread.title = "缓存";
  page.thread.content = "c";
  // Thread 42 is neither stored nor archived; it exists only in the page cache, under key {42, 1,
  // false}.
  storage::memory::thread_page_cache().insert({42, 1, false}, page);
  ASSERT_TRUE(touch(42, 3, 5));  // page 3 is not cached: page 1 is used
  auto h = history_of(42);
  EXPECT_TRUE(h.found());
  EXPECT_EQ(h.last_viewed_page(), 3u);
  EXPECT_EQ(h.last_viewed_reply_id(), 5);
  // The page cache outlives the test, so the entry is removed here.
  storage::memory::thread_page_cache().remove({42, 1, false});
}

TEST_F(HistoryTest, paging_clamps_to_the_last_page) {
  // Thread id is viewed at second id, so newest first runs from 45 down to 1. Thread 99 has no
  // view time and is in no total.
  for (int id = 1; id <= 45; ++id) {
    add_thread({.id = id, .cached_at = "2024-01-01 00:00:00"});
    char at[32];
    std::snprintf(at, sizeof at, "2024-02-01 00:00:%02d", id);
    sql("UPDATE threads SET last_viewed_at = '" + std::string(at) + "' WHERE id = " + std::to_string(id));
  }
  add_thread({.id = 99, .cached_at = "2024-01-01 00:00:00"});  // never viewed
  const struct {
    std::uint32_t page, size;
    int items;
    std::int32_t first;
    std::uint32_t pages;
  } cases[] = {
      {0, 0, 20, 45, 3},  {1, 20, 20, 45, 3},         {9, 20, 5, 5, 3},           {UINT32_MAX, 20, 5, 5, 3},
      {2, 1, 1, 44, 45},  {UINT32_MAX, UINT32_MAX, 45, 45, 1}, {3, UINT32_MAX, 45, 45, 1}, {UINT32_MAX, 1, 1, 1, 45},
  };
  // A size of 0 means 20 and page 0 means page 1. A page past the end clamps to the last one, so
  // page 9 at size 20 answers page 3 with ids 5 down to 1. A size of UINT32_MAX puts all 45
  // threads on one page.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.page) + "/" + std::to_string(c.size));
    auto r = list(c.page, c.size);
    EXPECT_EQ(r.items_size(), c.items);
    if (r.items_size() > 0) EXPECT_EQ(r.items(0).thread().post().id(), c.first);
    EXPECT_EQ(r.total(), 45u);
    EXPECT_EQ(r.total_pages(), c.pages);
  }
  // With no view times the list is empty, yet it still reports one page.
  sql("UPDATE threads SET last_viewed_at = NULL");
  auto empty = list(1, 20);
  EXPECT_EQ(empty.total(), 0u);
  EXPECT_EQ(empty.total_pages(), 1u);
}

TEST_F(HistoryTest, tips_page_in_the_store_and_clear) {
  // Tip n is cached at second n, so tip 25 is the newest and comes first.
  for (int n = 1; n <= 25; ++n) {
    char at[32];
    std::snprintf(at, sizeof at, "2024-01-01 00:00:%02d", n);
    add_tip(n, at);
  }
  const auto tips = [&](std::int32_t page, std::int32_t limit) {
    v1::ListTipsRequest r;
    r.set_page(page);
    r.set_limit(limit);
    auto answer = call(&list_tips, std::move(r));
    EXPECT_TRUE(answer) << answer.error().message;
    return answer ? *answer : v1::TipsResponse{};
  };
  const struct {
    std::int32_t page, limit;
    int items;
    std::string first;
    std::int32_t pages;
  } cases[] = {
      {0, 0, 20, "tip 25", 2},   {2, 0, 5, "tip 5", 2},          {3, 20, 0, "", 2},
      {-7, -7, 20, "tip 25", 2}, {INT_MAX, INT_MAX, 0, "", 1},   {INT_MIN, INT_MAX, 25, "tip 25", 1},
      {INT_MAX, 1, 0, "", 25},   {25, 1, 1, "tip 1", 25},
  };
  // A limit of 0 or below means 20, and a page below 1 means page 1. Unlike the history, a page
  // past the end answers no items and does not clamp. A limit of INT_MAX gives a single page, so
  // page INT_MAX lies past it, while INT_MIN reads page 1 with all 25 tips.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.page) + "/" + std::to_string(c.limit));
    auto r = tips(c.page, c.limit);
    EXPECT_EQ(r.tips_size(), c.items);
    if (r.tips_size() > 0) EXPECT_EQ(r.tips(0).post().content(), c.first);
    EXPECT_EQ(r.total(), 25);
    EXPECT_EQ(r.total_pages(), c.pages);
  }
  const std::int32_t newest = tips(1, 1).tips(0).tip_id();
  v1::DeleteTipRequest del;
  del.set_tip_id(newest);
  ASSERT_TRUE(call(&delete_tip, del)->success());
  // Deleting an id that is no longer present still reports success.
  ASSERT_TRUE(call(&delete_tip, del)->success());  // already gone
  EXPECT_EQ(tips(1, 1).tips(0).post().content(), "tip 24");
  auto cleared = call(&clear_tips, v1::ClearTipsRequest{});
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->deleted_count(), 24);
  EXPECT_EQ(call(&clear_tips, v1::ClearTipsRequest{})->deleted_count(), 0);

  // A count that fails: the list reads as empty, the clear fails.
  sql("DROP TABLE tips");
  EXPECT_EQ(tips(1, 20).total(), 0);
  auto failed = call(&clear_tips, v1::ClearTipsRequest{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, 13);
  EXPECT_TRUE(failed.error().message.starts_with("清空 Tips 失败｜清空 Tips 失败")) << failed.error().message;
}

TEST_F(HistoryTest, store_failures_answer_their_contexts) {
  add_thread({.id = 5, .cached_at = "2024-01-01 00:00:00"});
  sql("UPDATE threads SET last_viewed_at = '2024-01-01 00:00:00'");
  // The trigger aborts every update of threads. Recording a view fails at its update step, and
  // clearing the history fails too.
  sql("CREATE TRIGGER refuse BEFORE UPDATE ON threads BEGIN SELECT RAISE(ABORT, 'refused'); END");
  v1::TouchThreadViewRequest r;
  r.set_thread_id(5);
  auto failed = call(&touch_thread_view, r);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("记录浏览位置失败｜更新浏览历史失败")) << failed.error().message;
  auto not_cleared = call(&clear_history, v1::EmptyRequest{});
  ASSERT_FALSE(not_cleared);
  EXPECT_TRUE(not_cleared.error().message.starts_with("清空浏览历史失败｜清空浏览历史失败"))
      << not_cleared.error().message;
  sql("DROP TRIGGER refuse");
  // With the table gone, each handler's message starts with its own context, then names the step
  // that failed, joined by the full-width bar.
  sql("DROP TABLE threads");
  v1::GetThreadHistoryRequest g;
  g.set_thread_id(5);
  EXPECT_TRUE(call(&get_thread_history, g).error().message.starts_with("查询串浏览历史失败｜查询串浏览历史失败"));
  EXPECT_TRUE(call(&list_history, v1::ListHistoryRequest{}).error().message.starts_with("读取浏览历史失败｜查询浏览历史失败"));
  EXPECT_TRUE(call(&touch_thread_view, r).error().message.starts_with("记录浏览位置失败｜查询串失败"));
}

}  // namespace
}  // namespace orvel::core::handlers
