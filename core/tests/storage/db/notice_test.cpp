/*
 * Exercises archive_notice and get_notice on a migrated store. Archiving the same date twice
 * updates one row in place, separate dates add rows, and get_notice returns the row with the
 * greatest date. A second test drops the notices table and checks that both calls put their own
 * context before the database message.
 */
#include <gtest/gtest.h>

#include "core/src/storage/db/notice.h"
#include "core/tests/storage/db/store_fixture.h"

namespace orvel::core::storage::db {
namespace {

using models::db::Notice;
using sql::exec_query;
using sql::Order;
using sql::path;
using testing::StoreTest;

class NoticeTest : public StoreTest {
 protected:
  // Sorted by date ascending so tests can index rows in a fixed order.
  std::vector<Notice> all() {
    auto s = Notice::all_statement();
    s.order_by(path<&Notice::date>(), Order::kAsc);
    auto rows = exec_query(store(), std::move(s));
    EXPECT_TRUE(rows) << rows.error().chain_text();
    return rows.value_or(std::vector<Notice>{});
  }
};

TEST_F(NoticeTest, ArchivingKeepsOneRowPerDateAndTheDismissedFlag) {
  auto none = get_notice(store());
  ASSERT_TRUE(none);
  // An empty table gives success holding no notice, not an error.
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(archive_notice(store(), 20240101, "first", true));
  auto rows = all();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].content, "first");
  EXPECT_TRUE(rows[0].enable);
  EXPECT_FALSE(rows[0].dismissed);
  // 19 characters is the length of a "YYYY-MM-DD HH:MM:SS" timestamp; the exact value depends on
  // the clock.
  EXPECT_EQ(rows[0].cached_at.size(), 19u);

  // Marks the row dismissed and backdates it. The next archive of the same date can then be seen
  // to replace content and enable while leaving dismissed and cached_at as they were.
  sql("UPDATE notices SET dismissed = 1, cached_at = '2020-01-01 00:00:00'");
  ASSERT_TRUE(archive_notice(store(), 20240101, "second", false));
  rows = all();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (Notice{20240101, "second", false, true, "2020-01-01 00:00:00"}));

  // The greatest date wins, whichever was archived last.
  ASSERT_TRUE(archive_notice(store(), 20250101, "newer", true));
  ASSERT_TRUE(archive_notice(store(), 20230101, "older", false));
  auto newest = get_notice(store());
  ASSERT_TRUE(newest);
  ASSERT_TRUE(newest->has_value());
  EXPECT_EQ((*newest)->date, 20250101);
  EXPECT_FALSE((*newest)->dismissed);
  EXPECT_EQ(all().size(), 3u);
}

TEST_F(NoticeTest, FailuresCarryTheirContext) {
  sql("DROP TABLE notices");
  auto archived = archive_notice(store(), 1, "x", true);
  ASSERT_FALSE(archived);
  EXPECT_EQ(archived.error().chain_text(), "写入公告失败: no such table: notices");
  auto read = get_notice(store());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().chain_text(), "查询公告失败: no such table: notices");
}

}  // namespace
}  // namespace orvel::core::storage::db
