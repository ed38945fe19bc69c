// The search methods over the handler floor: the request's mapping, the
// join of hits with their stored rows (ghosts included), the own-posts
// fallback when no index is open, a running rebuild, and the status and
// rebuild methods.
#include "core/src/handlers/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/src/config/settings.h"
#include "core/src/storage/db/search_rows.h"
#include "core/src/storage/index/index_tasks.h"
#include "core/src/storage/index/rebuild.h"
#include "core/src/storage/index/search_index.h"
#include "core/tests/handlers/local_handler_fixture.h"

namespace orvel::core::handlers {
namespace {

namespace index = storage::index;
using storage::index::DocKind;
using storage::search::SearchHitRecord;
using storage::search::SearchOutcome;

// The search index, the rebuild flag and the rebuild status are namespace globals, so SetUp and
// TearDown reset them around each test.
class SearchHandlerTest : public testing::LocalHandlerTest {
 protected:
  void SetUp() override {
    LocalHandlerTest::SetUp();
    set_global_settings(AppConfig{});  // no cookies: the own-post listing reconciles nothing
    // Each test starts with no index open, no rebuild flagged and no recorded rebuild outcome, so
    // one test's index cannot answer another test's searches.
    index::SEARCH_INDEX.store(nullptr);
    index::REBUILD_IN_PROGRESS = false;
    index::REBUILD_STATUS.store(nullptr);
  }
  void TearDown() override {
    // A rebuild started by a test ends before the index goes.
    for (int i = 0; i < 2000 && index::REBUILD_IN_PROGRESS.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    index::SEARCH_INDEX.store(nullptr);
    index::REBUILD_IN_PROGRESS = false;
    index::REBUILD_STATUS.store(nullptr);
  }

  // An own post; local_id is assigned in insertion order from 1.
  void add_my_post(std::optional<std::int32_t> post_id, std::string_view type, std::string_view content,
                   std::string_view at, std::string_view hash = "me", std::optional<std::int32_t> thread_id = 7) {
    StoreTest::add_my_post({post_id, std::string(type), std::string(hash), std::string(content), std::string(at),
                            thread_id});
  }
  void add_reply_on_page(std::int32_t id, std::int32_t thread_id, std::uint32_t page, std::string_view content) {
    // Inserts an archived reply on the given page, marked indexed. Own-post reply hits take their
    // page from a row like this with the same id.
    sql("INSERT INTO replies (id, thread_id, page_num, user_hash, name, title, content, content_hash, "
        "published_at, img, ext, admin, sage, hide, indexed) VALUES (" +
        std::to_string(id) + ", " + std::to_string(thread_id) + ", " + std::to_string(page) + ", 'u', '', '', '" +
        std::string(content) + "', 0, '2024-03-05 21:07:09', '', '', 0, 0, 0, 1)");
  }

  void add_thread_row(std::int32_t id, std::string title = "", std::string published_at = "") {
    // Only id, title and published_at vary; the other columns are fixed.
    add_thread({id, 0, "u", "", std::move(title), std::move(published_at), ""});
  }

  // Scope, sort and fields are cast from plain ints, so the cases can send codes outside the
  // enums, such as scope 9 or field 7.
  static v1::SearchRequest request(std::string query, std::int32_t scope, std::vector<std::int32_t> fields = {},
                                   std::uint32_t limit = 0, std::uint32_t offset = 0, std::int32_t sort = 0) {
    v1::SearchRequest r;
    r.set_query(std::move(query));
    r.set_scope(static_cast<v1::SearchScope>(scope));
    r.set_sort_order(static_cast<v1::SearchSortOrder>(sort));
    r.set_limit(limit);
    r.set_offset(offset);
    for (const auto f : fields) r.add_search_fields(static_cast<v1::SearchField>(f));
    return r;
  }
  rpc::Reply<v1::SearchResponse> search_call(v1::SearchRequest r) { return call(&search, std::move(r)); }

  static std::vector<std::int32_t> ids(const v1::SearchResponse& r) {
    std::vector<std::int32_t> out;
    for (const auto& hit : r.hits()) out.push_back(hit.id());
    return out;
  }

  // Assumes the status call succeeds.
  v1::SearchIndexStatusResponse status() { return *call(&get_search_index_status, v1::EmptyRequest{}); }
};

// ---- the own-posts fallback: no index is open ----

TEST_F(SearchHandlerTest, fallback_pages_own_posts_with_any_limit_and_offset) {
  // There are 35 posts that match hello, with times at second i, so local ids 35 down to 1 run
  // from newest to oldest. The 36th post matches nothing and stays out of the total.
  for (int i = 1; i <= 35; ++i) {
    char at[32];
    std::snprintf(at, sizeof at, "2024-01-01 00:00:%02d", i);
    add_my_post(1000 + i, "thread", "Hello 世界 " + std::to_string(i), at);
  }
  add_my_post(2000, "thread", "nothing to see", "2024-02-01 00:00:00");

  struct Case {
    const char* name;
    std::uint32_t limit, offset;
    std::int32_t sort;
    std::size_t hits;
    std::int32_t first;  // the first hit's id: minus its local_id
  };
  // A limit of 0 means 30, and sort 1 orders the same as sort 0. Offset 30 with limit 10 skips
  // locals 35 to 6 and leaves 5 to 1, so the first hit is -5. Offsets past the 35 matches answer
  // no hits while the total stays 35.
  const Case cases[] = {
      {"limit 0 is a page of 30, newest first", 0, 0, 0, 30, -35},
      {"sort 1 is newest first too", 10, 0, 1, 10, -35},
      {"sort 2 is oldest first", 10, 0, 2, 10, -1},
      {"the last partial page", 10, 30, 0, 5, -5},
      {"offset 40 past 35 matches", 0, 40, 0, 0, 0},
      {"the largest limit is only the matches", UINT32_MAX, 0, 0, 35, -35},
      {"the largest offset is past them", UINT32_MAX, UINT32_MAX, 0, 0, 0},
      {"the largest offset with limit 0", 0, UINT32_MAX, 0, 0, 0},
  };
  for (const Case& c : cases) {
    base::testing::CapturedLog log;
    // The query is trimmed and lowercased to the single term hello, which still matches the
    // content's Hello.
    auto r = search_call(request("  HELLO ", 2, {}, c.limit, c.offset, c.sort));
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(static_cast<std::size_t>(r->hits_size()), c.hits) << c.name;
    EXPECT_EQ(r->total(), 35) << c.name;
    EXPECT_FALSE(r->rebuilding()) << c.name;
    EXPECT_EQ(std::vector<std::string>(r->terms().begin(), r->terms().end()), std::vector<std::string>{"hello"})
        << c.name;
    if (c.hits > 0) {
      EXPECT_EQ(r->hits(0).id(), c.first) << c.name;
    }
    // Each call made without an index logs the fallback once.
    EXPECT_EQ(log.with_message("Sorvik 本地发言搜索不可用，降级为 DB LIKE 匹配").size(), 1u) << c.name;
  }

  auto r = search_call(request("hello", 2, {}, 1));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->hits_size(), 1);
  const v1::SearchHit& hit = r->hits(0);
  // A hit's id is minus its local_id, while the post keeps the forum's number 1035. Fallback hits
  // score 1.0, and a thread post sits on page 1.
  EXPECT_EQ(hit.id(), -35);
  EXPECT_EQ(hit.doc_type(), "thread");
  EXPECT_EQ(hit.thread_id(), 7);
  EXPECT_EQ(hit.score(), 1.0F);
  EXPECT_EQ(hit.page(), 1);
  EXPECT_EQ(hit.post().id(), 1035);
  EXPECT_EQ(hit.post().user_hash(), "me");
  EXPECT_EQ(hit.post().content(), "Hello 世界 35");
  EXPECT_EQ(hit.post().now(), "2024-01-01 00:00:35");
  EXPECT_EQ(hit.post().title(), "");
}

TEST_F(SearchHandlerTest, fallback_fields_choose_which_tests_a_row_may_pass) {
  // Each of the three rows matches 12345 or abcdef in one way only, so each case shows which field
  // codes let a test run.
  add_my_post(12345, "reply", "plain", "2024-01-01 00:00:01");            // local 1: the number
  add_my_post(1, "reply", "about 12345 things", "2024-01-01 00:00:02");   // local 2: in the content
  add_my_post(2, "reply", "other", "2024-01-01 00:00:03", "AbCdEf");     // local 3: the hash
  struct Case {
    const char* query;
    std::vector<std::int32_t> fields;
    std::vector<std::int32_t> ids;
  };
  const Case cases[] = {
      {"12345", {3}, {-1}},
      {"12345", {2}, {-2}},
      {"12345", {7, -1, 2}, {-2}},  // unknown codes dropped: Content alone
      {"12345", {}, {-2, -1}},      // no fields: every test, newest first
      {"abcdef", {4}, {-3}},
      {"abcdef", {0, 1}, {}},
      {"3", {3}, {-3}},  // local_id 3 (post number 2)
      {"1", {3}, {-2, -1}},  // post number 1, and local_id 1
  };
  // Per the cases, code 3 matches the post number or the local_id, 2 matches the content, and 4
  // matches the hash regardless of case; 0 and 1 find nothing here. Unknown codes drop out, and no
  // codes means every test. Query 1 under code 3 finds local 2 by post number 1 and local 1 by its
  // local_id.
  for (const Case& c : cases) {
    auto r = search_call(request(c.query, 2, c.fields));
    ASSERT_TRUE(r) << c.query << ": " << r.error().message;
    EXPECT_EQ(ids(*r), c.ids) << c.query;
  }
}

TEST_F(SearchHandlerTest, fallback_reply_hits_stand_on_the_archived_reply_page) {
  add_reply_on_page(500, 7, 3, "archived");
  add_my_post(500, "reply", "mine", "2024-01-01 00:00:03");          // local 1: archived on page 3
  add_my_post(600, "reply", "mine", "2024-01-01 00:00:02");          // local 2: not archived
  add_my_post(std::nullopt, "reply", "mine", "2024-01-01 00:00:01", "me", std::nullopt);  // a placeholder
  // In newest-first order: local 1 is archived on page 3, and local 2 has no archived reply, so it
  // falls back to page 1. The placeholder has no post id or thread, so it answers 0 for both.
  auto r = search_call(request("mine", 2));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->hits_size(), 3);
  EXPECT_EQ(r->hits(0).page(), 3);
  EXPECT_EQ(r->hits(1).page(), 1);
  EXPECT_EQ(r->hits(2).page(), 1);
  EXPECT_EQ(r->hits(2).post().id(), 0);
  EXPECT_EQ(r->hits(2).thread_id(), 0);
}

TEST_F(SearchHandlerTest, an_unreadable_own_post_table_answers_a_status) {
  // Dropping the own-post table makes the fallback's read fail, with code 13 and its context.
  sql("DROP TABLE my_posts");
  auto r = search_call(request("x", 2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 13);
  EXPECT_TRUE(r.error().message.starts_with("读取本地发言表失败｜")) << r.error().message;
}

// ---- the other scopes without an index, and a running rebuild ----

TEST_F(SearchHandlerTest, other_scopes_without_an_index_answer_search_failed) {
  for (const std::int32_t scope : {0, 1, 9, -1}) {
    // Scopes other than 2 and 3 need the index, and so do the unknown codes 9 and -1.
    auto r = search_call(request("x", scope));
    ASSERT_FALSE(r) << scope;
    EXPECT_EQ(r.error().code, 13) << scope;
    EXPECT_EQ(r.error().message, "搜索执行失败｜搜索引擎未初始化") << scope;
  }
  // The history holds no thread: nothing to search, whether an index is open or not.
  auto empty_history = search_call(request("x", 3));
  ASSERT_TRUE(empty_history) << empty_history.error().message;
  EXPECT_EQ(empty_history->hits_size(), 0);
  EXPECT_EQ(empty_history->total(), 0);
  add_thread_row(1);
  auto history = search_call(request("x", 3));
  ASSERT_FALSE(history);
  EXPECT_EQ(history.error().message, "搜索执行失败｜搜索引擎未初始化");
  sql("DROP TABLE replies");  // the thread listing itself still works
  sql("ALTER TABLE threads RENAME TO gone");
  auto unreadable = search_call(request("x", 3));
  ASSERT_FALSE(unreadable);
  // The message holds the context and the failing step, then a newline before the detail.
  EXPECT_TRUE(unreadable.error().message.starts_with("搜索执行失败｜查询串列表失败\n")) << unreadable.error().message;
}

// A query past a bound is refused before anything else is looked at: in
// every scope, with or without an index, while a rebuild runs or not.
TEST_F(SearchHandlerTest, a_query_past_a_bound_is_refused_in_every_scope) {
  std::string words;
  // This builds 101 one-letter words joined by spaces: one word past the limit of 100, yet only
  // 201 characters, under the 500-character limit that the 501-character query exceeds.
  for (int i = 0; i < 101; ++i) words += i ? " a" : "a";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(501, 'a'), "搜索内容过长：501 个字符，最多 500 个"},
      {words, "搜索词过多：101 个，最多 100 个"},
  };
  add_thread_row(1);
  for (const bool rebuilding : {false, true}) {
    index::REBUILD_IN_PROGRESS = rebuilding;
    for (const auto& [query, text] : cases) {
      for (const std::int32_t scope : {0, 1, 2, 3}) {
        // Fields {2, 2, 2} repeat one code. The refusal comes with code 3 and the same text in
        // every scope, whether the flag is set or not.
        auto r = search_call(request(query, scope, {2, 2, 2}));
        ASSERT_FALSE(r) << scope << " " << text;
        EXPECT_EQ(r.error().code, 3) << scope;
        EXPECT_EQ(r.error().message, text) << scope;
      }
    }
  }
  // The flag is cleared here as well, so TearDown does not wait out its loop on a rebuild that no
  // task is running.
  index::REBUILD_IN_PROGRESS = false;
}

TEST_F(SearchHandlerTest, a_running_rebuild_answers_every_scope_with_no_hits) {
  add_my_post(1, "reply", "x", "2024-01-01 00:00:01");
  add_thread_row(1);
  // With the flag set, the handler answers before any search: a success marked rebuilding, with no
  // hits, terms or total, logged once per call.
  index::REBUILD_IN_PROGRESS = true;
  for (const std::int32_t scope : {0, 1, 2, 3}) {
    base::testing::CapturedLog log;
    auto r = search_call(request("x", scope));
    ASSERT_TRUE(r) << scope << ": " << r.error().message;
    EXPECT_TRUE(r->rebuilding()) << scope;
    EXPECT_EQ(r->hits_size(), 0) << scope;
    EXPECT_EQ(r->total(), 0) << scope;
    EXPECT_EQ(r->terms_size(), 0) << scope;  // no fallback for own posts either
    EXPECT_EQ(log.with_message("索引重建中，跳过查询").size(), 1u) << scope;
  }
  index::REBUILD_IN_PROGRESS = false;
}

// ---- joining hits with their rows ----

TEST_F(SearchHandlerTest, forum_hits_take_their_rows_and_ghosts_are_counted) {
  add_thread_row(1, "标题", "2024-03-05 21:07:09");
  add_reply_on_page(10, 1, 4, "回复内容");
  SearchOutcome outcome;
  // The hits in order: thread 1 and reply 10 have rows, while thread 99 and reply 98 have none.
  // The MyPost hit is not joined here and is not counted as a ghost, and the last hit repeats
  // thread 1.
  outcome.hits = {{DocKind::Thread, 1, 1, 2.5F},  {DocKind::Reply, 10, 1, 1.5F}, {DocKind::Thread, 99, 99, 1.0F},
                  {DocKind::Reply, 98, 1, 0.5F},  {DocKind::MyPost, -5, 1, 0.25F}, {DocKind::Thread, 1, 1, 0.1F}};
  outcome.highlight_terms = {"content:回复"};
  // A total above INT32_MAX goes into the response's int32 field by a static_cast-style
  // conversion, as the expectation mirrors.
  outcome.total_count = 4000000000U;
  base::testing::CapturedLog log;
  const v1::SearchResponse r = forum_search_response(store(), outcome);
  ASSERT_EQ(r.hits_size(), 6);
  EXPECT_TRUE(r.hits(0).has_post());
  EXPECT_EQ(r.hits(0).post().title(), "标题");
  EXPECT_EQ(r.hits(0).post().now(), "2024-03-05 13:07:09");  // the store's +08:00 time, sent in UTC
  EXPECT_EQ(r.hits(0).page(), 1);
  EXPECT_EQ(r.hits(0).score(), 2.5F);
  EXPECT_EQ(r.hits(1).post().content(), "回复内容");
  EXPECT_EQ(r.hits(1).page(), 4);
  // Ghosts keep their kind and id but carry no post, and they sit on page 1.
  for (const int ghost : {2, 3}) {
    EXPECT_FALSE(r.hits(ghost).has_post()) << ghost;
    EXPECT_EQ(r.hits(ghost).page(), 1) << ghost;
  }
  EXPECT_EQ(r.hits(3).doc_type(), "reply");
  EXPECT_EQ(r.hits(3).id(), 98);
  EXPECT_FALSE(r.hits(4).has_post());
  EXPECT_TRUE(r.hits(5).has_post());  // one row serves two hits
  // The highlight terms pass through unchanged, field prefix included.
  EXPECT_EQ(std::vector<std::string>(r.terms().begin(), r.terms().end()), outcome.highlight_terms);
  EXPECT_EQ(r.total(), static_cast<std::int32_t>(4000000000U));
  const auto warnings = log.with_message(
      "本次检索有 2 条索引命中在本地 SQLite 未找到（幽灵文档，已跳过展示，索引可能需要重建）");
  ASSERT_EQ(warnings.size(), 1u);
  // The warning counts only the two forum ghosts, in its ghost_count field.
  EXPECT_NE(warnings[0].find("\"ghost_count\":2"), std::string::npos) << warnings[0];
}

TEST_F(SearchHandlerTest, a_page_of_more_ids_than_one_statement_binds_is_read_in_chunks) {
  // Of the 1200 thread hits, only 1, 700 and 1200 have rows, spread across the id range, so rows
  // from separate chunk reads must all come back. The extra hit on 700 takes the same row.
  for (const std::int32_t id : {1, 700, 1200}) add_thread_row(id);
  SearchOutcome outcome;
  for (std::int32_t id = 1; id <= 1200; ++id) outcome.hits.push_back({DocKind::Thread, id, id, 1.0F});
  outcome.hits.push_back({DocKind::Thread, 700, 700, 0.5F});
  const v1::SearchResponse r = forum_search_response(store(), outcome);
  ASSERT_EQ(r.hits_size(), 1201);
  std::vector<std::int32_t> with_post;
  for (const auto& hit : r.hits()) {
    if (hit.has_post()) with_post.push_back(hit.post().id());
  }
  EXPECT_EQ(with_post, (std::vector<std::int32_t>{1, 700, 1200, 700}));
}

TEST_F(SearchHandlerTest, a_failed_batch_read_is_logged_and_its_hits_shown_without_posts) {
  add_thread_row(1);
  // Renaming the table makes the batch read of threads fail. The failure is logged once, and the
  // hit is still answered, without a post.
  sql("ALTER TABLE threads RENAME TO gone");
  SearchOutcome outcome;
  outcome.hits = {{DocKind::Thread, 1, 1, 1.0F}};
  base::testing::CapturedLog log;
  const v1::SearchResponse r = forum_search_response(store(), outcome);
  ASSERT_EQ(r.hits_size(), 1);
  EXPECT_FALSE(r.hits(0).has_post());
  EXPECT_EQ(log.with_message("批量查询 Thread 失败").size(), 1u);
}

TEST_F(SearchHandlerTest, own_post_hits_take_their_rows_by_negated_id) {
  add_reply_on_page(500, 7, 3, "archived");
  add_my_post(500, "reply", "my reply", "2024-01-01 00:00:03");  // local 1
  add_my_post(501, "thread", "my thread", "2024-01-01 00:00:02");  // local 2
  SearchOutcome outcome;
  // MyPost ids are negated local_ids. -1 is local 1, an archived reply, so it sits on page 3. -2
  // is local 2, a thread, on page 1. -99 and INT32_MIN match no row.
  outcome.hits = {{DocKind::MyPost, -1, 7, 3.0F}, {DocKind::MyPost, -2, 7, 2.0F}, {DocKind::MyPost, -99, 7, 1.0F},
                  {DocKind::MyPost, INT32_MIN, 7, 0.5F}};
  outcome.total_count = 4;
  base::testing::CapturedLog log;
  const v1::SearchResponse r = my_post_search_response(store(), outcome);
  ASSERT_EQ(r.hits_size(), 4);
  EXPECT_EQ(r.hits(0).doc_type(), "reply");
  EXPECT_EQ(r.hits(0).page(), 3);
  EXPECT_EQ(r.hits(0).post().id(), 500);
  EXPECT_EQ(r.hits(0).post().content(), "my reply");
  EXPECT_EQ(r.hits(0).score(), 3.0F);
  EXPECT_EQ(r.hits(1).doc_type(), "thread");
  EXPECT_EQ(r.hits(1).page(), 1);
  for (const int ghost : {2, 3}) {
    EXPECT_EQ(r.hits(ghost).doc_type(), "reply") << ghost;
    EXPECT_FALSE(r.hits(ghost).has_post()) << ghost;
    // Ghosts answer doc type reply, page 1 and no post, and the total passes through unchanged.
    EXPECT_EQ(r.hits(ghost).page(), 1) << ghost;
  }
  EXPECT_EQ(r.total(), 4);
  EXPECT_EQ(log.with_message(
                    "本次 MyPost 检索有 2 条索引命中在本地未找到（幽灵文档，已跳过展示，建议重建搜索索引）")
                .size(),
            1u);
}

// ---- through the index ----

TEST_F(SearchHandlerTest, every_scope_through_an_open_index) {
  add_thread_row(1, "苹果标题", "2024-03-05 21:07:09");
  add_thread_row(2, "苹果", "2024-03-05 21:07:10");
  add_reply_on_page(10, 1, 4, "苹果回复");
  add_my_post(10, "reply", "我的苹果", "2024-03-06 00:00:00", "me", 1);   // local 1
  add_my_post(3, "thread", "苹果串", "2024-03-06 00:00:01", "me", 3);     // local 2
  // The index opens in the test's directory. Each stored thread, reply and own post is turned into
  // a search document and indexed one at a time on the runtime, stopping at the first failure.
  ASSERT_TRUE(index::open_search_index((dir_.path() / "search_index").string(), {}));
  auto threads = storage::db::load_all_threads(store());
  auto replies = storage::db::load_all_replies(store());
  auto mine = storage::db::load_all_my_posts(store());
  ASSERT_TRUE(threads && replies && mine);
  std::vector<index::SearchPost> posts;
  for (const auto& row : *threads) posts.push_back(index::search_post_of(row));
  for (const auto& row : *replies) posts.push_back(index::search_post_of(row));
  for (const auto& row : *mine) posts.push_back(index::search_post_of(row));
  const auto indexed = core::testing::run_on_runtime([&]() -> asio::awaitable<base::Status> {
    for (auto& post : posts) {
      auto done = co_await index::index_post_document(std::move(post), true);
      if (!done) co_return done;
    }
    co_return base::Status{};
  });
  ASSERT_TRUE(indexed) << indexed.error().chain_text();
  sql("DELETE FROM threads WHERE id = 2");  // its document stays: a ghost

  const auto sorted_ids = [](const v1::SearchResponse& r) {
    auto out = ids(r);
    std::sort(out.begin(), out.end());
    return out;
  };
  base::testing::CapturedLog log;
  // Scope 0 covers threads and replies, so it finds ids 1, 2 and 10 and not the own posts'
  // negative ids. Thread 2 answers without a post and counts as one ghost, and reply 10 takes its
  // page 4.
  auto all = search_call(request("苹果", 0));
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(sorted_ids(*all), (std::vector<std::int32_t>{1, 2, 10}));
  EXPECT_EQ(all->total(), 3);
  for (const auto& hit : all->hits()) {
    EXPECT_EQ(hit.has_post(), hit.id() != 2) << hit.id();
    EXPECT_EQ(hit.page(), hit.id() == 10 ? 4 : 1) << hit.id();
    EXPECT_GT(hit.score(), 0.0F) << hit.id();
  }
  EXPECT_EQ(log.count("\"ghost_count\":1"), 1u);

  // Scope 1 leaves the reply out.
  auto threads_only = search_call(request("苹果", 1));
  ASSERT_TRUE(threads_only);
  EXPECT_EQ(sorted_ids(*threads_only), (std::vector<std::int32_t>{1, 2}));

  // With an index open, scope 2 searches through it and writes no fallback log line. Local 1's
  // reply takes page 4 from reply 10, which has the same post number.
  auto own = search_call(request("苹果", 2));
  ASSERT_TRUE(own) << own.error().message;
  ASSERT_EQ(ids(*own), (std::vector<std::int32_t>{-2, -1}));  // newest first
  EXPECT_EQ(own->hits(0).doc_type(), "thread");
  EXPECT_EQ(own->hits(1).doc_type(), "reply");
  EXPECT_EQ(own->hits(1).page(), 4);
  EXPECT_EQ(own->hits(1).post().content(), "我的苹果");
  EXPECT_EQ(log.with_message("Sorvik 本地发言搜索不可用，降级为 DB LIKE 匹配").size(), 0u);

  auto history = search_call(request("苹果", 3));  // thread 2 is no longer stored
  ASSERT_TRUE(history) << history.error().message;
  EXPECT_EQ(sorted_ids(*history), (std::vector<std::int32_t>{1, 10}));
}

// ---- the index's status and the rebuild on request ----

TEST_F(SearchHandlerTest, status_reports_the_index_the_rebuild_and_its_last_outcome) {
  // With no index and no rebuild run, the status reports nothing available, no outcome, an empty
  // error and no document count.
  v1::SearchIndexStatusResponse none = status();
  EXPECT_FALSE(none.available());
  EXPECT_FALSE(none.rebuilding());
  EXPECT_FALSE(none.has_last_rebuild_success());
  EXPECT_EQ(none.last_rebuild_error(), "");
  EXPECT_FALSE(none.has_document_count());

  index::REBUILD_IN_PROGRESS = true;
  // The status reads the flag and the stored outcome as they stand, reporting a failed outcome
  // with its error text even though no rebuild actually runs.
  index::REBUILD_STATUS.store(std::make_shared<const index::RebuildStatus>(index::RebuildStatus{"磁盘已满", false}));
  v1::SearchIndexStatusResponse running = status();
  EXPECT_TRUE(running.rebuilding());
  EXPECT_TRUE(running.has_last_rebuild_success());
  EXPECT_FALSE(running.last_rebuild_success());
  EXPECT_EQ(running.last_rebuild_error(), "磁盘已满");
  index::REBUILD_IN_PROGRESS = false;

  // An opened empty index reports itself available, with a count of 0.
  ASSERT_TRUE(index::open_search_index((dir_.path() / "search_index").string(), {}));
  v1::SearchIndexStatusResponse open = status();
  EXPECT_TRUE(open.available());
  ASSERT_TRUE(open.has_document_count());
  EXPECT_EQ(open.document_count(), 0u);
}

TEST_F(SearchHandlerTest, rebuild_starts_a_task_unless_one_runs_and_its_end_shows_in_the_status) {
  index::REBUILD_IN_PROGRESS = true;
  // With the flag already set, the request is refused and nothing is started, so no outcome is
  // recorded.
  auto refused = call(&rebuild_search_index, v1::EmptyRequest{});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->success());
  index::REBUILD_IN_PROGRESS = false;
  EXPECT_FALSE(status().has_last_rebuild_success());  // nothing was started

  // Polls the status up to 2000 × 5 ms until an outcome is recorded and no rebuild runs. On
  // timeout it records a failure and returns the current status.
  const auto finished = [&] {
    for (int i = 0; i < 2000; ++i) {
      auto s = status();
      if (s.has_last_rebuild_success() && !s.rebuilding()) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the rebuild never ended";
    return status();
  };

  // Without an index nothing can start: the answer says so, and the status
  // why.
  auto started = call(&rebuild_search_index, v1::EmptyRequest{});
  ASSERT_TRUE(started);
  // Without an index the request answers success false, yet an outcome is still recorded, carrying
  // the error.
  EXPECT_FALSE(started->success());
  v1::SearchIndexStatusResponse refused_rebuild = finished();
  EXPECT_FALSE(refused_rebuild.last_rebuild_success());
  EXPECT_EQ(refused_rebuild.last_rebuild_error(), "搜索引擎未初始化");

  // With one, the stored posts are indexed again.
  add_thread_row(1);
  add_thread_row(2);
  add_reply(10, 1, "u");
  ASSERT_TRUE(index::open_search_index((dir_.path() / "search_index").string(), {}));
  // Clearing the earlier outcome makes finished wait for this rebuild's own outcome, not return
  // the earlier refusal at once.
  index::REBUILD_STATUS.store(nullptr);
  ASSERT_TRUE(call(&rebuild_search_index, v1::EmptyRequest{})->success());
  v1::SearchIndexStatusResponse rebuilt = finished();
  EXPECT_TRUE(rebuilt.last_rebuild_success());
  EXPECT_EQ(rebuilt.last_rebuild_error(), "");
  // Two threads and one reply give three documents. The count is polled as well as the outcome.
  for (int i = 0; i < 2000 && status().document_count() != 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(status().document_count(), 3u);

  // A marker that cannot be written stops the rebuild: the answer says so
  // at once, and the status why.
  const auto marker = dir_.path() / "search_index" / std::string(index::kRebuildMarker);
  std::filesystem::create_directories(marker / "x");  // its name taken, for root too
  // Cleared again, so finished waits for this attempt's outcome.
  index::REBUILD_STATUS.store(nullptr);
  auto unmarked = call(&rebuild_search_index, v1::EmptyRequest{});
  ASSERT_TRUE(unmarked);
  EXPECT_FALSE(unmarked->success());
  v1::SearchIndexStatusResponse marker_refused = finished();
  EXPECT_FALSE(marker_refused.last_rebuild_success());
  EXPECT_EQ(marker_refused.last_rebuild_error().rfind("写入索引重建标记失败: ", 0), 0u)
      << marker_refused.last_rebuild_error();
  // The refused rebuild leaves the three documents in place.
  EXPECT_EQ(status().document_count(), 3u);
}

}  // namespace
}  // namespace orvel::core::handlers
