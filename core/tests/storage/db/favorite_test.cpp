/*
 * Checks how favourite-thread metadata is completed and listed. lookup_thread_meta fills each
 * field from the given value, then from the archived thread and forum rows, and otherwise leaves
 * it empty or zero. It logs a warning when a lookup read fails. list_favorites and
 * list_favorite_thread_ids read the favourites table and attach context to a failed read.
 */
#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "core/src/storage/db/favorite.h"
#include "core/tests/storage/db/store_fixture.h"

namespace orvel::core::storage::db {
namespace {

using models::db::Favorite;
using testing::StoreTest;

class FavoriteTest : public StoreTest {
 protected:
  void add_forum(std::int32_t id, const char* name) {
    // ON CONFLICT DO NOTHING lets add_forum be called more than once without failing on the shared
    // group 1.
    sql("INSERT INTO forum_groups (id, sort, name, status) VALUES (1, 1, 'g', 'n') "
        "ON CONFLICT DO NOTHING");
    sql("INSERT INTO forums (id, group_id, sort, name, display_name, description, interval, "
        "safe_mode, auto_delete, thread_count, permission_level, forum_fuse_id, created_at, "
        "updated_at, status) VALUES (" +
        std::to_string(id) + ", 1, 0, '" + name + "', '', '', 0, 0, 0, 0, 0, 0, '', '', 'n')");
  }
};

TEST_F(FavoriteTest, LookupCompletesEachFieldByItself) {
  add_thread({10, 4, "op", "", ""});  // placeholder name and title stored empty
  add_thread({11, 0, "op2", "名", "题"});
  add_forum(4, "综合版");
  struct Case {
    const char* name;
    std::int32_t thread_id, forum_id;
    const char *title, *user_hash, *given_name;
    ThreadMeta want;
  } cases[] = {
      {"all given: given values win, forum name stored", 10, 4, "T", "U", "N",
       {"综合版", "U", "N", 4, "T"}},
      {"nothing given: from the archive", 10, 0, "", "", "", {"综合版", "op", "", 4, ""}},
      {"mixed", 11, 0, "", "mine", "", {"", "mine", "名", 0, "题"}},
      {"not archived, nothing given", 99, 0, "", "", "", {"", "", "", 0, ""}},
      {"given forum not stored", 99, 7, "", "", "", {"", "", "", 7, ""}},
  };
  // Each field falls back on its own. In "mixed", thread 11 was stored with forum 0, so the forum
  // id stays 0 and its name empty, while the given user hash wins and the name and title come from
  // the archive.
  for (const auto& c : cases) {
    EXPECT_EQ(lookup_thread_meta(store(), c.thread_id, c.forum_id, c.title, c.user_hash, c.given_name),
              c.want)
        << c.name;
  }
}

TEST_F(FavoriteTest, LookupLogsFailedReadsAndFallsBack) {
  base::testing::CapturedLog log;
  sql("DROP TABLE forums");
  // The forum number 0 reads no forum, so nothing fails.
  EXPECT_EQ(lookup_thread_meta(store(), 99, 0, "", "", ""), ThreadMeta{});
  // Forum id 0 reads no forum, so dropping the table produces no warning.
  EXPECT_TRUE(log.lines().empty());

  // Forum 3 cannot be read: the given id and title survive, the name stays empty, and exactly one
  // WARN line carries the forum id and the SQLite error.
  EXPECT_EQ(lookup_thread_meta(store(), 99, 3, "t", "", ""), (ThreadMeta{"", "", "", 3, "t"}));
  auto forum_lines = log.with_message("反查串版块名失败，将使用空版块名");
  ASSERT_EQ(forum_lines.size(), 1u);
  EXPECT_NE(forum_lines[0].find(R"("forum_id":3)"), std::string::npos) << forum_lines[0];
  EXPECT_NE(forum_lines[0].find("no such table: forums"), std::string::npos) << forum_lines[0];
  EXPECT_NE(forum_lines[0].find(R"("level":"WARN")"), std::string::npos);
  EXPECT_NE(forum_lines[0].find(R"("target":"orvel_core::storage::db")"), std::string::npos);

  // With the thread rows gone, the lookup of thread 42 falls back to the given values and logs one
  // line carrying that id.
  sql("DROP TABLE replies");
  sql("DROP TABLE threads");
  EXPECT_EQ(lookup_thread_meta(store(), 42, 0, "t", "u", "n"), (ThreadMeta{"", "u", "n", 0, "t"}));
  auto thread_lines = log.with_message("反查串元信息(Thread)失败，将使用传入/默认值");
  ASSERT_EQ(thread_lines.size(), 1u);
  EXPECT_NE(thread_lines[0].find(R"("thread_id":42)"), std::string::npos) << thread_lines[0];
}

TEST_F(FavoriteTest, FavouritesListOldestSavedFirst) {
  auto empty = list_favorites(store());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto no_ids = list_favorite_thread_ids(store());
  ASSERT_TRUE(no_ids);
  EXPECT_TRUE(no_ids->empty());

  // Order follows the saved-time text, with ties in insertion order. Thread 4's shorter prefix
  // sorts before both longer strings, giving 4, 2, 1, 3.
  add_favorite(1, "2024-03-05 21:07:09");
  add_favorite(2, "2024-03-05 09:00:00");
  add_favorite(3, "2024-03-05 21:07:09");  // same time as 1: stays after it
  add_favorite(4, "2024-03-05");           // a prefix sorts first
  auto rows = list_favorites(store());
  ASSERT_TRUE(rows);
  std::vector<std::int32_t> order;
  for (const auto& f : *rows) order.push_back(f.thread_id);
  EXPECT_EQ(order, (std::vector<std::int32_t>{4, 2, 1, 3}));
  auto ids = list_favorite_thread_ids(store());
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::unordered_set<std::int32_t>{1, 2, 3, 4}));
}

TEST_F(FavoriteTest, FailedReadsCarryTheirContext) {
  // Without the table, both readers fail with the same context in front of SQLite's message.
  sql("DROP TABLE favorites");
  auto rows = list_favorites(store());
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().chain_text(), "查询星标列表失败: no such table: favorites");
  auto ids = list_favorite_thread_ids(store());
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().chain_text(), "查询星标列表失败: no such table: favorites");
}

}  // namespace
}  // namespace orvel::core::storage::db
