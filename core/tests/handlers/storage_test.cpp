// Storage statistics, the maintenance jobs over the handlers, and the
// batch HTML parsing.
#include "core/src/handlers/storage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "base/testing/env.h"
#include "core/src/handlers/ast.h"
#include "core/src/storage/db/maintenance.h"
#include "core/tests/handlers/local_handler_fixture.h"

namespace orvel::core::handlers {
namespace {

// Extends the local handler fixture with a config directory under the test's own directory, plus
// two helpers that read the maintenance status either once or after the running job ends.
class StorageTest : public testing::LocalHandlerTest {
 protected:
  void SetUp() override {
    LocalHandlerTest::SetUp();
    // The statistics measure the application directory of the process:
    // one below the test's own directory, not the user's.
    env_.set("XDG_CONFIG_HOME", dir_.path().c_str());
  }
  v1::MaintenanceStatusResponse status() {
    return *call(&get_storage_maintenance_status, v1::EmptyRequest{});
  }
  // Polls until no job runs.
  v1::MaintenanceStatusResponse finished() {
    // 2000 polls spaced 5 ms apart give the job about ten seconds before the test fails.
    for (int i = 0; i < 2000; ++i) {
      auto s = status();
      if (!s.running()) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // ADD_FAILURE records the failure without leaving the function, so the caller still gets a
    // status to check.
    ADD_FAILURE() << "maintenance never ended";
    return status();
  }
  // Holds the XDG_CONFIG_HOME override for the life of the fixture.
  base::testing::ScopedEnv env_;
};

// With no rows, every count is 0 and both cache times are empty strings, yet the used bytes must
// still be above zero.
TEST_F(StorageTest, statistics_of_an_empty_and_a_filled_store) {
  auto empty = call(&get_storage_stats, v1::EmptyRequest{});
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->thread_count(), 0);
  EXPECT_EQ(empty->tip_count(), 0);
  EXPECT_EQ(empty->oldest_cached_at(), "");
  EXPECT_EQ(empty->newest_cached_at(), "");
  EXPECT_GT(empty->used_bytes(), 0);
  EXPECT_EQ(empty->index_document_count(), 0);

  add_thread({.id = 1, .cached_at = "2024-03-01 00:00:00"});
  add_thread({.id = 2, .cached_at = "2024-01-01 00:00:00"});
  // The empty cached_at must not be taken as the oldest, so the expected oldest and newest come
  // only from threads 2 and 1.
  add_thread({.id = 3, .cached_at = ""});
  add_reply(10, 1, "u");
  add_favorite(1);
  sql("INSERT INTO blocked_threads (thread_id, forum_id, forum_name, user_hash, name, title, note, cached_at) "
      "VALUES (2, 0, '', '', '', '', '', '')");
  // The counts are split by post_type: one 'thread' row and two 'reply' rows give my_thread_count
  // 1 and my_reply_count 2, next to the total of 3.
  sql("INSERT INTO my_posts (post_id, thread_id, page_num, post_type, forum_id, user_hash, content, published_at, "
      "img, ext) VALUES (1, 1, 1, 'thread', 4, 'u', '', '', '', ''), (2, 1, 1, 'reply', 4, 'u', '', '', '', ''), "
      "(3, 1, 1, 'reply', 4, 'u', '', '', '', '')");
  auto filled = call(&get_storage_stats, v1::EmptyRequest{});
  ASSERT_TRUE(filled) << filled.error().message;
  EXPECT_EQ(filled->thread_count(), 3);
  EXPECT_EQ(filled->reply_count(), 1);
  EXPECT_EQ(filled->favorite_count(), 1);
  EXPECT_EQ(filled->blocked_thread_count(), 1);
  EXPECT_EQ(filled->my_post_count(), 3);
  EXPECT_EQ(filled->my_thread_count(), 1);
  EXPECT_EQ(filled->my_reply_count(), 2);
  EXPECT_EQ(filled->oldest_cached_at(), "2024-01-01 00:00:00");
  EXPECT_EQ(filled->newest_cached_at(), "2024-03-01 00:00:00");

  // Without the tips table the statistics query fails, so the handler answers code 13 with a
  // message that starts with its fixed prefix.
  sql("DROP TABLE tips");
  auto failed = call(&get_storage_stats, v1::EmptyRequest{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, 13);
  EXPECT_TRUE(failed.error().message.starts_with("获取存储统计失败｜")) << failed.error().message;
}

// Before and after the refusals, the status must serialize identically and the one thread must
// remain, which shows that a refused mode starts no job.
TEST_F(StorageTest, an_unknown_clear_mode_is_refused_and_deletes_nothing) {
  add_thread({.id = 1, .cached_at = "2024-03-01 00:00:00"});
  const auto before = status();
  v1::ClearCacheRequest r;
  r.set_mode(7);
  auto refused = call(&clear_cache, r);
  ASSERT_FALSE(refused);
  // The refusal is code 3, and its message carries the mode exactly as sent, negative values
  // included.
  EXPECT_EQ(refused.error().code, 3);
  EXPECT_EQ(refused.error().message, "未知的清理模式: 7");
  r.set_mode(-1);
  EXPECT_EQ(call(&clear_cache, r).error().message, "未知的清理模式: -1");
  EXPECT_FALSE(status().running());
  EXPECT_EQ(status().SerializeAsString(), before.SerializeAsString());
  auto rows = store().fetch_all("SELECT COUNT(*) FROM threads");
  ASSERT_TRUE(rows);
  EXPECT_EQ(std::get<std::int64_t>(rows->front().front()), 1);
}

TEST_F(StorageTest, a_second_start_is_refused_while_the_first_runs) {
  for (int id = 1; id <= 3; ++id) add_thread({.id = id, .cached_at = "2024-03-01 00:00:00"});
  add_favorite(2);
  v1::ClearCacheRequest clear;
  clear.set_mode(0);
  clear.set_keep_favorites(true);
  {
    // The job waits for the write lock this transaction holds.
    auto held = store().begin(storage::db::TransactionMode::kWrite);
    ASSERT_TRUE(held);
    // The first start is accepted and reports running while it waits on the held lock.
    auto first = call(&clear_cache, clear);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->success());
    const auto before = status();
    EXPECT_TRUE(before.running());
    // While the first job runs, a second clear and a trim both answer success false rather than an
    // error, and neither changes the status.
    auto second = call(&clear_cache, clear);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->success());
    auto trim = call(&trim_storage, v1::TrimStorageRequest{});
    ASSERT_TRUE(trim);
    EXPECT_FALSE(trim->success());
    EXPECT_EQ(status().SerializeAsString(), before.SerializeAsString());
    // Committing releases the write lock so that the waiting job can go on.
    ASSERT_TRUE(held->commit());
  }
  const auto done = finished();
  EXPECT_TRUE(done.last_success()) << done.last_error();
  // Of threads 1 to 3, only favorite 2 survives under keep_favorites, which gives 2 deleted and 1
  // kept.
  EXPECT_EQ(done.last_deleted(), 2);
  EXPECT_EQ(done.last_kept(), 1);
  // Trimming with both rules off removes nothing and still reports.
  auto trim = call(&trim_storage, v1::TrimStorageRequest{});
  ASSERT_TRUE(trim);
  EXPECT_TRUE(trim->success());
  const auto trimmed = finished();
  EXPECT_TRUE(trimmed.last_success());
  EXPECT_EQ(trimmed.last_deleted(), 0);
}

// The corpus's cases that the kaomoji fix leaves alone or that were
// written with it on: the batch always parses with the fix.
TEST(ParseHtmlToAstBatch, answers_the_golden_trees_in_item_order) {
  Runtime runtime(2);
  // ORVEL_SOURCE_DIR overrides the compiled-in source directory, so the corpus can be found when
  // the tests run from elsewhere.
  const char* src = std::getenv("ORVEL_SOURCE_DIR");
  std::ifstream in(std::string(src ? src : ORVEL_TEST_SOURCE_DIR) + "/common/src/ast/tests/golden_post_html.jsonl");
  ASSERT_TRUE(in);
  v1::ParseHtmlToAstBatchRequest request;
  std::vector<std::string> want;
  std::string line;
  while (std::getline(in, line)) {
    auto c = base::parse_json(line);
    ASSERT_TRUE(c);
    const std::string html = c->find("html")->as_string();
    // An absent kaomoji key counts as false, and such cases are skipped only when their HTML
    // contains '('.
    const bool kaomoji = c->find("kaomoji") && c->find("kaomoji")->as_bool();
    if (!kaomoji && html.find('(') != std::string::npos) continue;
    auto* item = request.add_items();
    item->set_html(html);
    if (const auto* t = c->find("terms")) {
      for (const auto& term : t->as_array()) item->add_highlight_terms(term.as_string());
    }
    // The expected tree is kept as compact JSON text, the form that the answer's asts are compared
    // in.
    want.push_back(base::to_json_compact(*c->find("ast")));
  }
  // Requiring at least 40 cases guards against the filter leaving the corpus nearly empty.
  ASSERT_GE(want.size(), 40u);
  // Twice over: identical items give identical texts, in order.
  const int n = request.items_size();
  // n is read before the loop because add_items grows items_size. Items 0 to n-1 are appended once
  // more, so answer i must match want[i % n].
  for (int i = 0; i < n; ++i) *request.add_items() = request.items(i);
  auto answer = core::testing::run_on_runtime([&]() -> asio::awaitable<rpc::Reply<v1::ParseHtmlToAstBatchResponse>> {
    co_return co_await parse_html_to_ast_batch(HandlerContext{}, request);
  });
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->asts_size(), 2 * n);
  for (int i = 0; i < 2 * n; ++i) EXPECT_EQ(answer->asts(i), want[i % n]) << i;

  // An empty batch must come back as an empty answer, not an error.
  auto none = core::testing::run_on_runtime([&]() -> asio::awaitable<rpc::Reply<v1::ParseHtmlToAstBatchResponse>> {
    co_return co_await parse_html_to_ast_batch(HandlerContext{}, v1::ParseHtmlToAstBatchRequest{});
  });
  ASSERT_TRUE(none);
  EXPECT_EQ(none->asts_size(), 0);
}

}  // namespace
}  // namespace orvel::core::handlers
