// The stored forum and timeline lists: how a copy is stored and read back,
// and that a failed save leaves the old copy whole.
#include "core/src/storage/db/forum_list.h"

#include <gtest/gtest.h>

#include "core/tests/storage/db/store_fixture.h"

namespace orvel::core::storage::db {
namespace {

namespace wire = models::api;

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
  // A trigger that refuses the insert of one group.
  void refuse_group(int id) {
    sql("CREATE TRIGGER refuse_group BEFORE INSERT ON forum_groups WHEN NEW.id = " + std::to_string(id) +
        " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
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

TEST_F(ForumListTest, timelines_are_replaced_whole_or_not_at_all) {
  const std::vector<wire::Timeline> first = {{1, "综合线", "综合", "n1", 20}, {3, "三", "3", "", 4294967295u}};
  ASSERT_TRUE(save_timelines(store(), first));
  auto loaded = load_timelines(store());
  ASSERT_TRUE(loaded) << loaded.error().chain_text();
  EXPECT_EQ(*loaded, first);
  // A list that cannot be stored (one key twice) leaves the old one.
  auto refused = save_timelines(store(), {{2, "a", "", "", 0}, {2, "b", "", "", 0}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "保存 Timeline 失败");
  loaded = load_timelines(store());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, first);
  ASSERT_TRUE(save_timelines(store(), {}));
  loaded = load_timelines(store());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->empty());
}

}  // namespace
}  // namespace orvel::core::storage::db
