// The forum list between its memory cache, the stored copy and the fake
// forum: where each answer comes from, how the copy is stored and read
// back, and that a failed save leaves the old copy whole.
#include "core/src/storage/db/forum_list.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "core/src/storage/memory/caches.h"
#include "core/tests/api/client_test_env.h"
#include "core/tests/storage/db/store_fixture.h"

namespace orvel::core::storage::db {
namespace {

namespace wire = models::api;
using base::JsonArray;
using base::JsonObject;
using base::JsonValue;
using core::testing::forum;

wire::Forum forum_record(std::int32_t id, std::int32_t fgroup, std::int32_t sort) {
  wire::Forum f;
  f.id = id;
  f.fgroup = fgroup;
  f.sort = sort;
  f.name = "版" + std::to_string(id);
  f.show_name = "显示" + std::to_string(id);
  f.msg = "说明";
  f.interval = 30;
  f.safe_mode = 1;
  f.auto_delete = 2;
  f.thread_count = 9;
  f.permission_level = 3;
  f.forum_fuse_id = 4;
  f.created_at = {1700000000, 0};
  f.update_at = {1700000060, 0};
  f.status = "n";
  return f;
}

wire::ForumGroup group_record(std::int32_t id, std::int32_t sort, std::vector<wire::Forum> forums) {
  return {id, sort, "组" + std::to_string(id), "n", std::move(forums)};
}

JsonObject forum_json(std::int32_t id, std::int32_t fgroup, std::int32_t sort) {
  return {{"id", id},
          {"fgroup", fgroup},
          {"sort", sort},
          {"name", "版" + std::to_string(id)},
          {"showName", ""},
          {"msg", "m"},
          {"interval", 30},
          {"safe_mode", 0},
          {"auto_delete", 0},
          {"thread_count", 9},
          {"permission_level", 0},
          {"forum_fuse_id", 0},
          {"createdAt", "2012-01-01 00:00:00"},
          {"updateAt", "2012-01-01 00:00:00"},
          {"status", "n"}};
}

// Two groups, the second with the smaller sort, so that the forum's order
// and the stored order differ.
std::string two_groups_json() {
  JsonArray groups{
      JsonObject{{"id", 4}, {"sort", 2}, {"name", "综合"}, {"status", "n"},
                 {"forums", JsonArray{forum_json(20, 7, 2), forum_json(21, 4, 1)}}},
      JsonObject{{"id", 5}, {"sort", 1}, {"name", "其他"}, {"status", "n"},
                 {"forums", JsonArray{forum_json(30, 5, 1)}}},
  };
  return base::to_json_compact(JsonValue(std::move(groups)));
}

std::string answer(std::string_view body) {
  std::string out = R"({"status":200,"body":)";
  base::append_json_string(out, body);
  return out + "}";
}

std::vector<std::int32_t> ids(const std::vector<wire::ForumGroup>& groups) {
  std::vector<std::int32_t> out;
  for (const auto& g : groups) {
    out.push_back(g.id);
    for (const auto& f : g.forums) out.push_back(f.id);
  }
  return out;
}

class ForumListTest : public testing::StoreTest {
 protected:
  // The fake forum and the clients' runtime serve this suite alone: the
  // store's other tests share the executable and run without them.
  static void SetUpTestSuite() {
    client_env_ = new core::testing::ClientTestEnv;
    core::testing::ClientTestEnv::install(client_env_);
    client_env_->SetUp();
  }
  static void TearDownTestSuite() {
    client_env_->TearDown();
    core::testing::ClientTestEnv::install(nullptr);
    delete client_env_;
    client_env_ = nullptr;
  }

  void SetUp() override {
    StoreTest::SetUp();
    core::testing::use_fake_forum();
    memory::forum_list_cache().remove(memory::SingleKey{});
  }

  base::Result<std::vector<wire::ForumGroup>> get(bool force) {
    return core::testing::run_on_runtime([&]() -> asio::awaitable<base::Result<std::vector<wire::ForumGroup>>> {
      co_return co_await get_forum_list(force, store());
    });
  }
  std::size_t asked() { return forum().requests("/api/getForumList").size(); }
  // A trigger that refuses the insert of one group.
  void refuse_group(int id) {
    sql("CREATE TRIGGER refuse_group BEFORE INSERT ON forum_groups WHEN NEW.id = " + std::to_string(id) +
        " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }

  static inline core::testing::ClientTestEnv* client_env_ = nullptr;
};

TEST_F(ForumListTest, the_stored_copy_reads_back_in_sort_order_under_its_listing_group) {
  const std::vector<wire::ForumGroup> groups = {
      group_record(4, 2, {forum_record(10, 7, 5), forum_record(11, 4, 1), forum_record(12, 4, 5)}),
      group_record(2, 1, {}),
      group_record(3, 2, {forum_record(13, 3, 0)}),
  };
  ASSERT_TRUE(save_forum_list(store(), groups));
  // A forum whose group is not stored is not part of an answer.
  sql("INSERT INTO forums SELECT 99, 77, sort, name, display_name, description, interval, safe_mode, "
      "auto_delete, thread_count, permission_level, forum_fuse_id, created_at, updated_at, status "
      "FROM forums WHERE id = 13");
  auto loaded = load_forum_list(store());
  ASSERT_TRUE(loaded) << loaded.error().chain_text();
  // Groups by sort, forums by sort within their group; equal sorts keep
  // the order the rows are read in (by key: 3 before 4, 10 before 12).
  ASSERT_EQ(ids(*loaded), (std::vector<std::int32_t>{2, 3, 13, 4, 11, 10, 12}));
  const wire::Forum& listed_under_4 = (*loaded)[2].forums[1];
  EXPECT_EQ(listed_under_4.id, 10);
  EXPECT_EQ(listed_under_4.fgroup, 4);  // not the forum's own 7
  wire::Forum expected = forum_record(10, 4, 5);
  EXPECT_EQ(listed_under_4, expected);
}

TEST_F(ForumListTest, a_failed_save_leaves_the_old_copy_whole) {
  ASSERT_TRUE(save_forum_list(store(), {group_record(1, 1, {forum_record(10, 1, 1)})}));
  refuse_group(3);
  auto saved = save_forum_list(store(), {group_record(1, 1, {}), group_record(2, 2, {forum_record(20, 2, 1)}),
                                         group_record(3, 3, {})});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "保存 ForumGroup 失败");
  auto loaded = load_forum_list(store());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(ids(*loaded), (std::vector<std::int32_t>{1, 10}));
}

TEST_F(ForumListTest, cache_then_store_then_forum) {
  forum().set_default("/api/getForumList", answer(two_groups_json()));
  // An empty store: the forum is asked, its order answered and stored.
  auto first = get(false);
  ASSERT_TRUE(first) << first.error().chain_text();
  EXPECT_EQ(ids(*first), (std::vector<std::int32_t>{4, 20, 21, 5, 30}));
  EXPECT_EQ(asked(), 1u);
  // The cache answers next.
  auto second = get(false);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(asked(), 1u);
  // Without the cache, the stored copy answers, in sort order.
  memory::MemoryStore::invalidate(memory::MemoryStore::kLists, 0, 0, 0, 0, "");
  auto stored = get(false);
  ASSERT_TRUE(stored);
  EXPECT_EQ(ids(*stored), (std::vector<std::int32_t>{5, 30, 4, 21, 20}));
  EXPECT_EQ((*stored)[1].forums[1].fgroup, 4);
  EXPECT_EQ(asked(), 1u);
  // A forced refresh always asks.
  ASSERT_TRUE(get(true));
  EXPECT_EQ(asked(), 2u);
}

TEST_F(ForumListTest, a_forced_refresh_with_the_forum_down_fails_under_the_api_context) {
  ASSERT_TRUE(save_forum_list(store(), {group_record(1, 1, {})}));
  AppConfig config;
  config.base_api_url = "https://127.0.0.1:" + std::to_string(core::testing::free_port());
  core::testing::use_config(config);
  auto r = get(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "API 请求出错");
  EXPECT_EQ(r.error().chain()[1].message, "网络请求异常：\n已重试 3 次仍失败");
  EXPECT_TRUE(r.error().is_network());
  // The stored copy was not touched and answers the next plain call.
  auto plain = get(false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(ids(*plain), (std::vector<std::int32_t>{1}));
}

TEST_F(ForumListTest, the_forums_refusal_and_an_empty_list) {
  forum().script("/api/getForumList", R"([{"status":200,"body":"{\"success\":false,\"error\":\"禁止访问\"}"}])");
  auto refused = get(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text(), "API 请求出错: 禁止访问");
  // An empty list is cached and stored as such.
  ASSERT_TRUE(save_forum_list(store(), {group_record(1, 1, {})}));
  forum().script("/api/getForumList", "[" + answer("[]") + "]");
  auto empty = get(true);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto loaded = load_forum_list(store());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->empty());
}

TEST_F(ForumListTest, a_failed_save_is_logged_and_the_fetched_list_still_answered) {
  forum().set_default("/api/getForumList", answer(two_groups_json()));
  refuse_group(5);
  base::testing::CapturedLog log;
  auto r = get(false);
  ASSERT_TRUE(r) << r.error().chain_text();
  EXPECT_EQ(ids(*r), (std::vector<std::int32_t>{4, 20, 21, 5, 30}));
  EXPECT_EQ(core::testing::lines_with(log, "版块列表归档写入 SQLite 失败").size(), 1u);
  auto loaded = load_forum_list(store());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->empty());
}

}  // namespace
}  // namespace orvel::core::storage::db
