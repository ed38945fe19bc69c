#include "core/src/storage/db/stats.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/tests/storage/db/store_fixture.h"

namespace orvel::core::storage::db {
namespace {

using testing::StoreTest;
using testing::TempDir;

void write_file(const std::filesystem::path& p, std::size_t bytes) {
  std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
}

class StatsTest : public StoreTest {};

TEST_F(StatsTest, PragmaValuesOrZero) {
  struct Case {
    const char* sql;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"PRAGMA page_size;", 4096},
      {"PRAGMA user_version;", 0},
      {"PRAGMA no_such_pragma;", 0},  // no rows
      {"SELECT * FROM no_such_table;", 0},
      {"SELECT 'text';", 0},
      {"SELECT NULL;", 0},
      {"SELECT 1.5;", 0},
      {"SELECT 7, 8;", 7},
  };
  for (const auto& k : cases) EXPECT_EQ(query_pragma_value(store(), k.sql), k.expected) << k.sql;
  EXPECT_GT(query_pragma_value(store(), "PRAGMA page_count;"), 0);
}

TEST_F(StatsTest, FreelistCountFollowsFreedPages) {
  // A dropped table of some forty 4 KiB pages of blobs leaves its pages on
  // the free list, within the file.
  const std::int64_t before = query_pragma_value(store(), "PRAGMA freelist_count;");
  EXPECT_LT(before, 40);
  sql("CREATE TABLE scratch (b BLOB)");
  sql("INSERT INTO scratch (b) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
      "SELECT randomblob(4000) FROM n");
  const std::int64_t pages = query_pragma_value(store(), "PRAGMA page_count;");
  sql("DROP TABLE scratch");
  const std::int64_t freed = query_pragma_value(store(), "PRAGMA freelist_count;");
  EXPECT_GE(freed, 40);
  EXPECT_GT(freed, before);
  EXPECT_LT(freed, pages);
  EXPECT_EQ(query_pragma_value(store(), "PRAGMA page_count;"), pages);
}

TEST_F(StatsTest, DatabaseSizeAddsTheCompanionFiles) {
  // The open store in WAL mode: its shared-memory file exists and counts.
  // The exact sums are checked below on files of known sizes.
  const auto base = dir_.path() / "data.db";
  auto with_wal = database_file_size(dir_.app_dir());
  ASSERT_TRUE(with_wal);
  ASSERT_TRUE(std::filesystem::exists(base.string() + "-shm"));
  EXPECT_GE(*with_wal, std::filesystem::file_size(base) + std::filesystem::file_size(base.string() + "-shm"));

  TempDir plain;
  write_file(plain.path() / "data.db", 1000);
  EXPECT_EQ(database_file_size(plain.app_dir()).value_or(0), 1000u);
  write_file(plain.path() / "data.db-shm", 3);
  EXPECT_EQ(database_file_size(plain.app_dir()).value_or(0), 1003u);  // no -wal: it adds nothing
  write_file(plain.path() / "data.db-wal", 20);
  EXPECT_EQ(database_file_size(plain.app_dir()).value_or(0), 1023u);
  write_file(plain.path() / "other.db-wal", 400);  // another database's companion
  EXPECT_EQ(database_file_size(plain.app_dir()).value_or(0), 1023u);

  TempDir empty;
  EXPECT_EQ(database_file_size(empty.app_dir()).value_or(99), 0u);
  auto no_dir = database_file_size(std::unexpected(base::Error("无法获取操作系统配置目录")));
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().chain_text(), "无法获取数据库路径: 无法获取操作系统配置目录");
}

TEST(DirSize, CountsFilesBelowAndEndsOnLinkLoops) {
  TempDir dir;
  EXPECT_EQ(dir_size(dir.path()), 0u);
  EXPECT_EQ(dir_size(dir.path() / "missing"), 0u);

  std::filesystem::create_directories(dir.path() / "a" / "b" / "c");
  write_file(dir.path() / "top", 10);
  write_file(dir.path() / "a" / "one", 100);
  write_file(dir.path() / "a" / "b" / "c" / "deep", 1000);
  EXPECT_EQ(dir_size(dir.path()), 1110u);
  EXPECT_EQ(dir_size(dir.path() / "top"), 0u);  // not a directory

  // A link back up the tree and a dangling link: the walk ends, nothing is
  // counted twice, and the dangling link adds nothing.
  std::filesystem::create_directory_symlink(dir.path(), dir.path() / "a" / "b" / "loop");
  std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  EXPECT_EQ(dir_size(dir.path()), 1110u);

  // A link to a file elsewhere counts that file's size.
  TempDir other;
  write_file(other.path() / "outside", 5);
  std::filesystem::create_symlink(other.path() / "outside", dir.path() / "to_outside");
  EXPECT_EQ(dir_size(dir.path()), 1115u);
}

}  // namespace
}  // namespace orvel::core::storage::db
