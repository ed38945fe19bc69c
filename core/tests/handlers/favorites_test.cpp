// Favourites and blocked threads: the twin lists, run through one suite
// with the list as its parameter.
#include "core/src/handlers/favorites.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <climits>
#include <functional>
#include <tuple>
#include <string>
#include <vector>

#include "core/tests/handlers/local_handler_fixture.h"

namespace orvel::core::handlers {
namespace {

// One list's methods and texts, with the requests built from plain values.
struct Twin {
  // name labels the parameter in test names; table is queried with SQL directly to check what the
  // handlers stored.
  std::string name;
  std::string table;
  // Expected texts: a failure message starts with the method's context, a fullwidth bar and the
  // inner context, as save_context, bar, write_context on a refused insert; list_context and
  // clear_message already hold a whole prefix.
  std::string save_context, write_context, remove_context, status_context, list_context, clear_message;
  // Adapters that build each request from plain values and unwrap the replies, so one test body
  // drives both lists.
  std::function<rpc::Reply<v1::FlagPairResponse>(testing::LocalHandlerTest&, std::int32_t id, bool on,
                                                 std::int32_t forum_id, std::string note)>
      set;
  std::function<rpc::Reply<v1::SuccessResponse>(testing::LocalHandlerTest&, std::int32_t id)> status;
  std::function<rpc::Reply<v1::CheckResponse>(testing::LocalHandlerTest&, const std::vector<std::int32_t>& ids)> check;
  // items' thread ids, total, total_pages
  std::function<rpc::Reply<std::tuple<std::vector<std::int32_t>, std::int32_t, std::int32_t>>(
      testing::LocalHandlerTest&, std::int32_t page, std::int32_t limit)>
      list;
  std::function<rpc::Reply<v1::ClearResponse>(testing::LocalHandlerTest&)> clear;
};

// Lets googletest print the parameter by its name.
void PrintTo(const Twin& twin, std::ostream* os) { *os << twin.name; }

class MarksTest : public testing::LocalHandlerTest, public ::testing::WithParamInterface<Twin> {
 public:
  // Public so the adapter lambdas, handed a LocalHandlerTest&, can cast it back to the MarksTest
  // running the test and call a handler through it.
  template <typename Response, typename Request>
  rpc::Reply<Response> run(asio::awaitable<rpc::Reply<Response>> (*method)(HandlerContext, Request), Request r) {
    return call(method, std::move(r));
  }

 protected:
  const Twin& twin() const { return GetParam(); }
  std::string stored(std::int32_t id, std::string_view column) {
    auto rows = store().fetch_all("SELECT " + std::string(column) + " FROM " + twin().table + " WHERE thread_id = ?1",
                                  {sql::SqlValue(std::int64_t{id})});
    if (!rows || rows->empty()) return "<none>";
    const auto& v = rows->front().front();
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
    return "<null>";
  }
  // Inserts threads 1 to n whose cached_at rises one second per id, minutes i / 60 and seconds i %
  // 60, so a larger id is always newer: 41 gets 0 minutes 41 seconds. Ids up to 3599 stay within
  // the hour.
  void add_marks(int n) {
    for (int i = 1; i <= n; ++i) {
      char at[32];
      std::snprintf(at, sizeof at, "2024-01-01 00:%02d:%02d", i / 60, i % 60);
      sql("INSERT INTO " + twin().table +
          " (thread_id, forum_id, forum_name, user_hash, name, title, note, cached_at) VALUES (" + std::to_string(i) +
          ", 0, '', '', '', '', '', '" + at + "')");
    }
  }
};

template <typename Set, typename Fn>
auto set_with(Fn fn, void (Set::*flag)(bool)) {
  return [fn, flag](testing::LocalHandlerTest& t, std::int32_t id, bool on, std::int32_t forum_id, std::string note) {
    Set r;
    r.set_thread_id(id);
    (r.*flag)(on);
    r.set_forum_id(forum_id);
    r.set_note(std::move(note));
    return static_cast<MarksTest&>(t).run(fn, std::move(r));
  };
}

template <typename Request, typename Fn>
auto status_with(Fn fn) {
  return [fn](testing::LocalHandlerTest& t, std::int32_t id) {
    Request r;
    r.set_thread_id(id);
    return static_cast<MarksTest&>(t).run(fn, std::move(r));
  };
}

template <typename Request, typename Fn>
auto check_with(Fn fn) {
  return [fn](testing::LocalHandlerTest& t, const std::vector<std::int32_t>& ids) {
    Request r;
    r.mutable_thread_ids()->Add(ids.begin(), ids.end());
    return static_cast<MarksTest&>(t).run(fn, std::move(r));
  };
}

template <typename Request, typename Fn>
auto list_with(Fn fn) {
  // Reduces a list reply to its thread ids in reply order, total and total_pages, passing an error
  // through unchanged.
  return [fn](testing::LocalHandlerTest& t, std::int32_t page, std::int32_t limit)
             -> rpc::Reply<std::tuple<std::vector<std::int32_t>, std::int32_t, std::int32_t>> {
    Request r;
    r.set_page(page);
    r.set_limit(limit);
    auto answer = static_cast<MarksTest&>(t).run(fn, std::move(r));
    if (!answer) return std::unexpected(answer.error());
    std::vector<std::int32_t> ids;
    for (const auto& item : answer->items()) ids.push_back(item.thread_id());
    return std::tuple{ids, answer->total(), answer->total_pages()};
  };
}

template <typename Fn>
auto clear_with(Fn fn) {
  return [fn](testing::LocalHandlerTest& t) { return static_cast<MarksTest&>(t).run(fn, v1::EmptyRequest{}); };
}

// Values follow Twin's field order: name, table, the four contexts, list_context, clear_message,
// then the adapters.
const Twin kFavorites{"favorites",
                      "favorites",
                      "保存星标失败",
                      "写入星标记录失败",
                      "取消星标失败",
                      "查询星标状态失败",
                      "读取星标列表失败｜查询星标列表失败",
                      "删除星标记录失败｜",
                      set_with(&set_favorite, &v1::SetFavoriteRequest::set_favorite),
                      status_with<v1::GetFavoriteStatusRequest>(&get_favorite_status),
                      check_with<v1::CheckFavoritesRequest>(&check_favorites),
                      list_with<v1::ListFavoritesRequest>(&list_favorites),
                      clear_with(&clear_favorites)};
const Twin kBlocked{"blocked_threads",
                    "blocked_threads",
                    "保存屏蔽失败",
                    "写入屏蔽记录失败",
                    "取消屏蔽失败",
                    "查询屏蔽状态失败",
                    "读取屏蔽列表失败｜查询屏蔽列表失败",
                    "清空屏蔽列表失败｜清空屏蔽列表失败",
                    set_with(&set_blocked_thread, &v1::SetBlockedThreadRequest::set_blocked),
                    status_with<v1::GetBlockedThreadStatusRequest>(&get_blocked_thread_status),
                    check_with<v1::CheckBlockedThreadsRequest>(&check_blocked_threads),
                    list_with<v1::ListBlockedThreadsRequest>(&list_blocked_threads),
                    clear_with(&clear_blocked_threads)};

TEST_P(MarksTest, a_save_completes_from_the_archive_and_a_second_save_keeps_the_first_time) {
  add_thread({.id = 7, .forum_id = 4, .user_hash = "abc", .name = "甲", .title = "题", .cached_at = "x"});
  // Thread 7 is archived under forum 4, whose name the save copies from the forums table.
  sql("INSERT INTO forum_groups (id, sort, name, status) VALUES (1, 1, 'g', 'n')");
  sql("INSERT INTO forums (id, group_id, sort, name, display_name, description, interval, safe_mode, auto_delete, "
      "thread_count, permission_level, forum_fuse_id, created_at, updated_at, status) "
      "VALUES (4, 1, 1, '综合版', '', '', 0, 0, 0, 0, 0, 0, '', '', 'n')");
  // Given forum 0, the save takes forum 4, the forum name, user hash and title from the archive.
  auto saved = twin().set(*this, 7, true, 0, "first");
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_TRUE(saved->success());
  EXPECT_TRUE(saved->state());
  EXPECT_EQ(stored(7, "forum_id"), "4");
  EXPECT_EQ(stored(7, "forum_name"), "综合版");
  EXPECT_EQ(stored(7, "user_hash"), "abc");
  EXPECT_EQ(stored(7, "title"), "题");
  // A thread that is not archived keeps what was given.
  ASSERT_TRUE(twin().set(*this, 8, true, 0, ""));
  EXPECT_EQ(stored(8, "forum_id"), "0");
  EXPECT_EQ(stored(8, "title"), "");

  sql("UPDATE " + twin().table + " SET cached_at = '2000-01-01 00:00:00' WHERE thread_id = 7");
  // The second save keeps the first cached_at but takes the new note, and the given forum 9 wins
  // over the archived 4.
  ASSERT_TRUE(twin().set(*this, 7, true, 9, "second"));
  EXPECT_EQ(stored(7, "cached_at"), "2000-01-01 00:00:00");
  EXPECT_EQ(stored(7, "note"), "second");
  EXPECT_EQ(stored(7, "forum_id"), "9");

  // status succeeds only while the mark exists.
  auto status = twin().status(*this, 7);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  auto removed = twin().set(*this, 7, false, 0, "");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->success());
  EXPECT_FALSE(removed->state());
  EXPECT_FALSE(twin().status(*this, 7)->success());
  // Removing what is not there succeeds too.
  auto again = twin().set(*this, 7, false, 0, "");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->state());
}

// One statement per save: saves of one thread at once never collide on
// its key.
TEST_P(MarksTest, concurrent_saves_of_one_thread_all_succeed) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Eight threads save thread 11 five times each; every save must succeed and exactly one row must
  // remain.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        if (!twin().set(*this, 11, true, 0, "n" + std::to_string(t))) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto rows = store().fetch_all("SELECT COUNT(*) FROM " + twin().table);
  ASSERT_TRUE(rows);
  EXPECT_EQ(std::get<std::int64_t>(rows->front().front()), 1);
}

TEST_P(MarksTest, a_check_of_300000_ids_answers_each_stored_one_once) {
  // Four stored ids, including INT_MAX; INT_MIN is asked for but never stored.
  for (const int id : {3, 150000, 299999, INT_MAX}) {
    sql("INSERT INTO " + twin().table + " (thread_id, forum_id, forum_name, user_hash, name, title, note, cached_at) "
        "VALUES (" + std::to_string(id) + ", 0, '', '', '', '', '', '')");
  }
  // An empty request answers no ids.
  EXPECT_TRUE(twin().check(*this, {})->thread_ids().empty());
  std::vector<std::int32_t> ids;
  for (std::int32_t i = 0; i < 300000; ++i) ids.push_back(i);
  ids.push_back(3);  // asked twice, in another chunk
  ids.push_back(INT_MAX);
  ids.push_back(INT_MIN);
  auto found = twin().check(*this, ids);
  ASSERT_TRUE(found) << found.error().message;
  // The answer's order is not fixed, so it is sorted before comparing.
  std::vector<std::int32_t> got(found->thread_ids().begin(), found->thread_ids().end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::int32_t>{3, 150000, 299999, INT_MAX}));
}

TEST_P(MarksTest, paging_newest_first_with_huge_and_negative_values) {
  add_marks(41);  // thread 41 is the newest
  // The rows show the rules: a page below 1 reads as 1 and a limit below 1 as 20, while larger
  // limits are kept. With 41 marks newest first, page 1 runs 41 to 22, page 2 starts at 21, page 3
  // holds only 1. Pages past the end, as INT_MAX by INT_MAX, give no items, and total_pages is 41
  // rounded up by the limit, 1 for a limit of INT_MAX.
  const struct {
    std::int32_t page, limit;
    std::size_t items;
    std::int32_t first;  // thread id of the first item, 0 when none
    std::int32_t total_pages;
  } cases[] = {
      {0, 0, 20, 41, 3},           {1, 20, 20, 41, 3},      {2, 20, 20, 21, 3},
      {3, 20, 1, 1, 3},            {4, 20, 0, 0, 3},        {-5, -1, 20, 41, 3},
      {INT_MIN, INT_MIN, 20, 41, 3}, {INT_MAX, INT_MAX, 0, 0, 1}, {2, INT_MAX, 0, 0, 1},
      {INT_MAX, 1, 0, 0, 41},      {1, INT_MAX, 41, 41, 1}, {41, 1, 1, 1, 41},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.page) + "/" + std::to_string(c.limit));
    auto page = twin().list(*this, c.page, c.limit);
    ASSERT_TRUE(page) << page.error().message;
    const auto& [ids, total, pages] = *page;
    EXPECT_EQ(ids.size(), c.items);
    if (!ids.empty()) EXPECT_EQ(ids.front(), c.first);
    EXPECT_EQ(total, 41);
    EXPECT_EQ(pages, c.total_pages);
  }
  auto all = twin().list(*this, 1, 100);
  ASSERT_TRUE(all);
  // Reversed iterators sorted ascending means the ids run newest first across all 41.
  EXPECT_TRUE(std::is_sorted(std::get<0>(*all).rbegin(), std::get<0>(*all).rend()));
}

TEST_P(MarksTest, clear_counts_and_failures_answer_their_context) {
  // Clearing an empty list succeeds with 0 deleted.
  auto empty = twin().clear(*this);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->success());
  EXPECT_EQ(empty->deleted_count(), 0);
  add_marks(3);
  auto cleared = twin().clear(*this);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->deleted_count(), 3);
  EXPECT_EQ(std::get<1>(*twin().list(*this, 1, 20)), 0);

  // A refused write answers status 13 with the method's texts.
  add_marks(2);
  sql("CREATE TRIGGER refuse_insert BEFORE INSERT ON " + twin().table + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Thread 5 is not stored, so its save reaches the insert that the trigger aborts.
  auto refused = twin().set(*this, 5, true, 0, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 13);
  // Only the first line is compared; the root text follows after a newline.
  EXPECT_EQ(refused.error().message.substr(0, refused.error().message.find('\n')),
            twin().save_context + "｜" + twin().write_context);
  sql("CREATE TRIGGER refuse_delete BEFORE DELETE ON " + twin().table + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto not_removed = twin().set(*this, 1, false, 0, "");
  ASSERT_FALSE(not_removed);
  EXPECT_TRUE(not_removed.error().message.starts_with(twin().remove_context + "｜" + twin().remove_context))
      << not_removed.error().message;
  auto not_cleared = twin().clear(*this);
  ASSERT_FALSE(not_cleared);
  EXPECT_TRUE(not_cleared.error().message.starts_with(twin().clear_message)) << not_cleared.error().message;

  // A count that fails is a failure, never success with nothing deleted;
  // the other readers answer their own contexts.
  sql("DROP TABLE " + twin().table);
  auto uncounted = twin().clear(*this);
  ASSERT_FALSE(uncounted);
  EXPECT_EQ(uncounted.error().code, 13);
  // The prefix up to and including the first bar is compared; the bar is a three-byte UTF-8
  // character, hence the + 3.
  EXPECT_TRUE(twin().clear_message.starts_with(
      uncounted.error().message.substr(0, uncounted.error().message.find("｜") + 3)));
  // With the table gone, status and check both answer the status context, and list answers its
  // own.
  EXPECT_TRUE(twin().status(*this, 1).error().message.starts_with(twin().status_context + "｜"));
  EXPECT_TRUE(twin().check(*this, {1}).error().message.starts_with(twin().status_context + "｜"));
  EXPECT_TRUE(twin().list(*this, 1, 1).error().message.starts_with(twin().list_context))
      << twin().list(*this, 1, 1).error().message;
}

// Each test runs once per list, named by Twin::name.
INSTANTIATE_TEST_SUITE_P(Twins, MarksTest, ::testing::Values(kFavorites, kBlocked),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvel::core::handlers
