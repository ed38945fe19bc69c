// The asynchronous search entry: a running rebuild, the browsing history's
// threads, a missing index, pages far past the end, and user text that
// never fails a search.
#include "core/src/storage/search/run_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/log_capture.h"
#include "core/src/storage/index/rebuild.h"
#include "core/tests/storage/index/index_fixture.h"

namespace orvel::core::storage::search {
namespace {

using namespace index;  // the index tasks and the open index

using SearchQueryTest = testing::IndexStoreTest;

using Search = SearchParams;
Search text(std::string query) {
  Search s;
  s.query = std::move(query);
  s.limit = 10;
  return s;
}
// g++ 12 mishandles temporaries inside a co_await expression: every
// argument is built first, the call is awaited by name.
asio::awaitable<base::Result<SearchOutcome>> searched(const Search& s, const StoreHandle& store) {
  auto searching = run_search_query(s, store);
  co_return co_await std::move(searching);
}

std::vector<std::int32_t> hit_ids(const SearchOutcome& outcome) {
  std::vector<std::int32_t> ids;
  for (const auto& hit : outcome.hits) ids.push_back(hit.id);
  return ids;
}

TEST_F(SearchQueryTest, a_running_rebuild_skips_the_search_and_a_missing_index_fails_it) {
  run([&]() -> asio::awaitable<void> {
    co_await index_post_document(post(DocKind::Thread, 1, 1, "你好世界"), true);
    base::testing::CapturedLog log;
    REBUILD_IN_PROGRESS = true;
    const Search hello = text("你好");
    auto skipped = co_await searched(hello, store_);
    REBUILD_IN_PROGRESS = false;
    EXPECT_TRUE(skipped && skipped->rebuilding && skipped->hits.empty() && skipped->total_count == 0);
    EXPECT_EQ(log.with_message("收到查询请求").size(), 1u);
    EXPECT_EQ(log.with_message("索引重建中，跳过查询").size(), 1u);

    auto found = co_await searched(hello, store_);
    EXPECT_TRUE(found && !found->rebuilding && found->total_count == 1);

    SEARCH_INDEX.store(nullptr);
    auto missing = co_await searched(hello, store_);
    EXPECT_FALSE(missing);
    if (!missing) {
      EXPECT_EQ(missing.error().chain_text(), "搜索引擎未初始化");
    }
  });
}

TEST_F(SearchQueryTest, history_searches_only_the_stored_threads) {
  add_thread_row(1);
  add_reply_row(11, 1);
  run([&]() -> asio::awaitable<void> {
    co_await index_post_document(post(DocKind::Thread, 1, 1, "你好世界"), true);
    co_await index_post_document(post(DocKind::Reply, 11, 1, "你好"), true);
    co_await index_post_document(post(DocKind::Thread, 2, 2, "你好"), true);  // indexed, not stored
    Search history = text("你好");
    history.scope = SearchScope::History;
    history.sort = SearchSortOrder::TimeAsc;
    auto found = co_await searched(history, store_);
    EXPECT_TRUE(found);
    if (found) {
      auto ids = hit_ids(*found);
      std::sort(ids.begin(), ids.end());
      EXPECT_EQ(ids, (std::vector<std::int32_t>{1, 11}));
    }
    const StoreHandle none;
    auto without_store = co_await searched(history, none);
    EXPECT_TRUE(without_store && without_store->hits.empty() && without_store->total_count == 0);
  });
}

// The wire's limit and offset are unsigned 32-bit numbers: the largest of
// them answer at once, with an empty or capped page and the full count.
TEST_F(SearchQueryTest, the_largest_limit_and_offset_answer_a_bounded_page) {
  run([&]() -> asio::awaitable<void> {
    std::vector<SearchPost> posts;
    for (std::int32_t i = 1; i <= 600; ++i) posts.push_back(post(DocKind::Thread, i, i, "苹果 " + std::to_string(i)));
    co_await index_post_documents(std::move(posts));
    co_await commit_pending_changes(store_);
    for (const SearchSortOrder sort : {SearchSortOrder::Relevance, SearchSortOrder::TimeDesc}) {
      Search all{"苹果", {}, UINT32_MAX, 0, SearchScope::All, sort};
      auto capped = co_await searched(all, store_);
      EXPECT_TRUE(capped);
      if (capped) {
        EXPECT_EQ(capped->hits.size(), kMaxSearchLimit);
        EXPECT_EQ(capped->total_count, 600u);
      }
      Search past{"苹果", {}, UINT32_MAX, UINT32_MAX, SearchScope::All, sort};
      auto empty = co_await searched(past, store_);
      EXPECT_TRUE(empty && empty->hits.empty() && empty->total_count == 600u);
    }
  });
}

// What the grammar refuses drops its own clause, and what it accepts runs:
// no text a user types turns into a failed search (a status 13 or 14). Over
// three documents "你好世界 abc" (ids 1 to 3, no title, name or time) the
// answer is known: a single Latin letter matches through the character
// fields, a named field is searched whatever fields were chosen, a quoted
// part needs a chosen text field, and what the grammar refuses (regexes,
// "field:*", a prefix of one term, a boost it cannot hold) finds nothing.
TEST_F(SearchQueryTest, user_text_never_fails_a_search) {
  // The sorted ids found with no chosen field, with ThreadId, with Cookie.
  struct Hits {
    std::string all, thread_id, cookie;
  };
  const std::vector<std::pair<std::string, std::optional<Hits>>> cases = {
      {"content:[a TO c]", Hits{"123", "123", "123"}},
      {"content:{a TO *}", Hits{"123", "123", "123"}},
      {"id:[1 TO 5]", Hits{"123", "123", "123"}},
      {"published_at:>100", Hits{"", "", ""}},
      {"thread_id:>=5", Hits{"", "", ""}},
      {"content: IN [a b]", Hits{"", "", ""}},
      {"id: IN [1 2]", Hits{"12", "12", "12"}},
      {"doc_type: IN [thread]", Hits{"123", "123", "123"}},
      {"content:/ab.*/", Hits{"", "", ""}},
      {"content:/[/", Hits{"", "", ""}},
      {"title:/a{1000}{1000}/", Hits{"", "", ""}},
      {"content:/(a|b)*{1,1000}/", Hits{"", "", ""}},
      {"content:\"a b\"*", Hits{"123", "", ""}},
      {"content:abc*", Hits{"", "", ""}},
      {"title:\"a\"*", Hits{"123", "", ""}},
      {"published_at:\"1 2\"*", Hits{"", "", ""}},
      {"*", Hits{"123", "123", "123"}},
      {"content:*", Hits{"", "", ""}},
      {"id:*", Hits{"", "", ""}},
      {"published_at:*", Hits{"", "", ""}},
      {"doc_type:*", Hits{"", "", ""}},
      {"+a -b", Hits{"", "", ""}},
      {"-a", Hits{"", "", ""}},
      {"NOT a", Hits{"", "", ""}},
      {"-content:* -id:*", Hits{"", "", ""}},
      {"a AND b OR c", Hits{"123", "", ""}},
      {"title:(a OR -b)", Hits{"", "", ""}},
      {"(((((", Hits{"", "", ""}},
      {")))", Hits{"", "", ""}},
      {"content:\"\"", Hits{"", "", ""}},
      {"user_hash:\"a b\"", Hits{"123", "", ""}},
      {"doc_type:\"thread reply\"", Hits{"", "", ""}},
      {"published_at:[2024-01-01T00:00:00Z TO *]", Hits{"", "", ""}},
      {"name:[* TO *]", Hits{"", "", ""}},
      {"id:[* TO *]", Hits{"", "", ""}},
      {"id:abc", Hits{"", "", ""}},
      {"id:1.5", Hits{"", "", ""}},
      {"id:>9999999999999999999", Hits{"", "", ""}},
      {"id:\"1 2\"", Hits{"", "", ""}},
      {"id:/1.*/", Hits{"", "", ""}},
      {"published_at:/1/", Hits{"", "", ""}},
      {"doc_type:/t.*/", Hits{"", "", ""}},
      {"user_hash:/a/", Hits{"", "", ""}},
      {"a^1000000", Hits{"123", "", ""}},
      {"a^-1", Hits{"", "", ""}},
      {"a^0", Hits{"123", "", ""}},
      {"a^1e39", Hits{"", "", ""}},
      {"title:a^nan", Hits{"", "", ""}},
      {"content:abc~", Hits{"", "", ""}},
      {"title:\"a b\"~-1", Hits{"", "", ""}},
      {"content:\"你好 世界\"~1000000000", Hits{"", "", ""}},
      // Not pinned: what the escaped quote becomes is the grammar's business.
      {"content:\\\"a", std::nullopt},
      {"\"", Hits{"", "", ""}},
      {"\"unclosed phrase", Hits{"", "", ""}},
      {":", Hits{"", "", ""}},
      {"::::", Hits{"", "", ""}},
      {"title:", Hits{"", "", ""}},
  };
  const std::vector<std::vector<SearchField>> field_lists = {{}, {SearchField::ThreadId}, {SearchField::Cookie}};
  run([&]() -> asio::awaitable<void> {
    for (std::int32_t i = 1; i <= 3; ++i) co_await index_post_document(post(DocKind::Thread, i, i, "你好世界 abc"), true);
    const Search hello = text("你好");
    auto sane = co_await searched(hello, store_);
    EXPECT_TRUE(sane && sane->total_count == 3);
    for (const auto& [q, hits] : cases) {
      for (std::size_t f = 0; f < field_lists.size(); ++f) {
        for (const SearchSortOrder sort : {SearchSortOrder::Relevance, SearchSortOrder::TimeAsc}) {
          const Search search{q, field_lists[f], 10, 0, SearchScope::All, sort};
          auto out = co_await searched(search, store_);
          if (!out) {
            ADD_FAILURE() << q << " -> " << out.error().chain_text();
            continue;
          }
          if (!hits) continue;
          const std::string& want = f == 0 ? hits->all : f == 1 ? hits->thread_id : hits->cookie;
          auto ids = hit_ids(*out);
          std::sort(ids.begin(), ids.end());
          std::string got;
          for (const auto id : ids) got += std::to_string(id);
          EXPECT_EQ(got, want) << q << " over field list " << f;
          EXPECT_EQ(out->total_count, want.size()) << q << " over field list " << f;
        }
      }
    }
  });
}

}  // namespace
}  // namespace orvel::core::storage::search
