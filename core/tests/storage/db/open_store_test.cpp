/*
 * Opens local stores in temporary directories and checks what open_local_store does to them: which
 * embedded migrations run, what the bookkeeping table records, and which log lines appear. It also
 * compares the resulting schema with a golden file and with the model declarations. Older installs
 * are simulated by opening with only a prefix of EMBEDDED_MIGRATIONS, writing rows, then reopening
 * with all of them. Failure tests build broken directories by hand and compare the whole error
 * chain, which puts the failing step's context before the SQLite message.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/log.h"
#include "base/testing/log_capture.h"
#include "core/src/models/db/models.h"
#include "core/src/storage/db/store.h"
#include "core/tests/storage/db/store_fixture.h"

namespace orvel::core::storage::db {
namespace {

using models::db::EMBEDDED_MIGRATIONS;
using models::db::EmbeddedMigration;
using models::db::Favorite;
using sql::Connection;
using sql::exec_query;
using sql::ModelSchema;
using sql::Order;
using sql::path;
using sql::SqlRow;
using testing::TempDir;

// Captures every log line at debug level and above.
class Logs : public base::testing::CapturedLog {
 public:
  // Capturing from debug upward lets tests see DEBUG-level lines, such as the completion line
  // logged by a rerun.
  Logs() : CapturedLog("debug") {}
  // Lines whose message is `message`.
  std::vector<std::string> with(std::string_view message) const { return with_message(message); }
};

// The first n embedded migrations in their listed order stand for a database made by an older
// build; n must not exceed the list's size, as span::first requires.
std::span<const EmbeddedMigration> first(std::size_t n) {
  return std::span<const EmbeddedMigration>(EMBEDDED_MIGRATIONS).first(n);
}

// Rows of a query as "a|b|c" texts.
std::vector<std::string> rows_of(LocalStore& store, std::string_view sql) {
  // A failed query is reported through the expectation and then yields an empty list.
  auto rows = store.fetch_all(sql);
  EXPECT_TRUE(rows) << rows.error().chain_text();
  std::vector<std::string> out;
  for (const auto& row : rows.value_or(std::vector<SqlRow>{})) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) line += '|';
      // Integers print in decimal, strings verbatim and null as the word NULL; a cell of any other
      // kind adds nothing between its separators.
      if (const auto* n = std::get_if<std::int64_t>(&row[i])) line += std::to_string(*n);
      if (const auto* s = std::get_if<std::string>(&row[i])) line += *s;
      if (std::holds_alternative<std::monostate>(row[i])) line += "NULL";
    }
    out.push_back(line);
  }
  return out;
}

// Aborts after recording the error, since a LocalStore must be returned by value and there is none
// to return.
LocalStore open_ok(const TempDir& dir,
                   std::span<const EmbeddedMigration> migrations = EMBEDDED_MIGRATIONS) {
  auto store = open_local_store(dir.app_dir(), migrations);
  EXPECT_TRUE(store) << store.error().chain_text();
  if (!store) std::abort();
  return std::move(*store);
}

TEST(OpenStore, FreshDirectoryGetsAllSixMigrations) {
  Logs logs;
  TempDir dir;
  LocalStore store = open_ok(dir);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data.db"));

  // Each migration is recorded under a fixed numeric id and its file name; ordering by name makes
  // the list follow the migrations' numbering.
  EXPECT_EQ(rows_of(store, "select id,name from __brisko_migrations order by name"),
            (std::vector<std::string>{
                "749007968500627574|0000_init.sql",
                "34988433447601821|0001_add_timeline_storage.sql",
                "8242213637648520547|0002_make_external_ids_unique.sql",
                "2059717697410361389|0003_add_mypost_image.sql",
                "1436856322565723031|0004_add_blocked_threads.sql",
                "1858852559252924886|0005_favorite_thread_id_key.sql",
            }));
  // The glob accepts only the "YYYY-MM-DD HH:MM:SS" shape, so all six applied_at values must be
  // timestamps of that form.
  EXPECT_EQ(
      rows_of(store,
              "select count(*) from __brisko_migrations where applied_at glob "
              "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'"),
      std::vector<std::string>{"6"});
  // open_local_store leaves the database in write-ahead logging mode.
  EXPECT_EQ(rows_of(store, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});

  const auto ready = logs.with("本地数据仓储已就绪");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_NE(ready[0].find("\"level\":\"INFO\""), std::string::npos);
  EXPECT_NE(ready[0].find("\"file\":\"data.db\""), std::string::npos);
  EXPECT_NE(ready[0].find("\"target\":\"orvel_core::storage::db\""), std::string::npos);
  const auto applying = logs.with("正在应用迁移");
  // One such line per migration, logged in order, so the sixth carries the id and name of 0005.
  ASSERT_EQ(applying.size(), 6u);
  EXPECT_NE(
      applying[5].find("\"id\":1858852559252924886,\"name\":\"0005_favorite_thread_id_key.sql\""),
      std::string::npos)
      << applying[5];
  const auto done = logs.with("迁移应用完成（已应用新迁移）");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_NE(done[0].find("\"applied\":6"), std::string::npos);
  // The table check logs once per open; its other message, checked in a later test, must not
  // appear while the tables exist.
  EXPECT_EQ(logs.with("数据库已初始化（表已存在）| schema 演进由嵌入式迁移负责").size(), 1u);
  EXPECT_TRUE(logs.with("空库：嵌入式迁移已建立基线 schema").empty());
}

TEST(OpenStore, SchemaMatchesTheGoldenCopy) {
  Logs logs;
  TempDir dir;
  LocalStore store = open_ok(dir);
  std::string dump;
  for (const auto& line :
       rows_of(store, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name")) {
    dump += line + "\n";
  }
  // Resolved from ORVEL_SOURCE_DIR when set, otherwise relative to the working directory.
  const std::filesystem::path golden =
      std::filesystem::path(std::getenv("ORVEL_SOURCE_DIR") ? std::getenv("ORVEL_SOURCE_DIR")
                                                            : ".") /
      "core/tests/storage/db/golden/schema.txt";
  // Updating and checking are separate runs: a run that writes the copy
  // fails, so that the new schema is read over before a run accepts it.
  if (std::getenv("ORVEL_UPDATE_GOLDEN") != nullptr) {
    std::ofstream out(golden, std::ios::binary | std::ios::trunc);
    out << dump;
    ASSERT_TRUE(out.flush()) << "cannot write " << golden;
    FAIL() << "wrote " << golden << "; review the change, then run again without ORVEL_UPDATE_GOLDEN";
  }
  std::ifstream in(golden);
  // A missing golden file fails here; one run with ORVEL_UPDATE_GOLDEN set creates it.
  ASSERT_TRUE(in) << "missing " << golden;
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(dump, expected.str());
}

TEST(OpenStore, DeclarationsAgreeWithTheMigratedTables) {
  Logs logs;
  TempDir dir;
  LocalStore store = open_ok(dir);
  std::vector<std::string> tables;
  // The expected order is the order in which store.models() lists its schemas.
  for (const ModelSchema* m : store.models().models()) tables.emplace_back(m->table);
  EXPECT_EQ(tables, (std::vector<std::string>{"forum_groups", "forums", "threads", "replies",
                                              "my_posts", "favorites", "blocked_threads", "tips",
                                              "notices", "timelines"}));
  for (const ModelSchema* m : store.models().models()) {
    // name|notnull|pk, in the declaration's field order
    std::vector<std::string> declared;
    for (const auto& f : m->fields) {
      declared.push_back(std::string(f.name) + "|" + (f.nullable ? "0" : "1") + "|" +
                         (f.key ? "1" : "0"));
    }
    auto actual = rows_of(store, "SELECT name, \"notnull\", pk FROM pragma_table_info('" +
                                     std::string(m->table) + "')");
    // Both lists are sorted so the comparison ignores column order, which can differ between the
    // table and the declaration.
    std::sort(declared.begin(), declared.end());
    std::sort(actual.begin(), actual.end());
    EXPECT_EQ(actual, declared) << m->table;
  }
}

TEST(OpenStore, RerunAppliesNothing) {
  TempDir dir;
  { open_ok(dir); }
  // Capture starts only after the first open, which migrated the directory and closed at the end
  // of its block.
  Logs logs;
  LocalStore store = open_ok(dir);
  // The per-migration line is logged for each embedded migration even when it is skipped.
  EXPECT_EQ(logs.with("正在应用迁移").size(), 6u);
  const auto done = logs.with("迁移应用完成（无新迁移）");
  ASSERT_EQ(done.size(), 1u);
  // With nothing new, the completion line is logged at DEBUG level with applied 0.
  EXPECT_NE(done[0].find("\"level\":\"DEBUG\""), std::string::npos);
  EXPECT_NE(done[0].find("\"applied\":0"), std::string::npos);
  EXPECT_TRUE(logs.with("迁移应用完成（已应用新迁移）").empty());
  // Calling apply_migrations directly on an up-to-date store reports all six as skipped and none
  // applied.
  auto counts = apply_migrations(store, EMBEDDED_MIGRATIONS);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->applied, 0u);
  EXPECT_EQ(counts->skipped, 6u);
}

TEST(OpenStore, UpgradeFromFourMigrationsKeepsFavouritesAndPosts) {
  Logs logs;
  TempDir dir;
  {
    // Only 0000 through 0003, so 0004 and 0005 remain for the full open below.
    LocalStore old = open_ok(dir, first(4));
    ASSERT_TRUE(
        old.execute("INSERT INTO favorites (thread_id, forum_id, forum_name, user_hash, name, "
                    "title, note, cached_at) VALUES "
                    "(500, 4, '综合版', 'abc', '', '标题', '备注', '2024-01-01 10:00:00'),"
                    "(300, 5, '欢乐恶搞', 'def', '名', '', '', '2024-01-02 10:00:00');"
                    "INSERT INTO my_posts (post_id, thread_id, page_num, post_type, forum_id, "
                    "user_hash, content, published_at) "
                    "VALUES (1, 2, 1, 'reply', 4, 'abc', 'hi', 'p');"));
  }
  // Drops lines from the first open so the counts below cover only the upgrade.
  logs.clear();
  LocalStore store = open_ok(dir);
  const auto done = logs.with("迁移应用完成（已应用新迁移）");
  ASSERT_EQ(done.size(), 1u);
  // applied 2 counts the two migrations that first(4) left out.
  EXPECT_NE(done[0].find("\"applied\":2"), std::string::npos);
  EXPECT_EQ(rows_of(store, "select count(*) from __brisko_migrations"),
            std::vector<std::string>{"6"});

  auto select = Favorite::all_statement();
  select.order_by(path<&Favorite::thread_id>(), Order::kAsc);
  auto favourites = exec_query(store, std::move(select));
  ASSERT_TRUE(favourites) << favourites.error().chain_text();
  // Both favourites survive 0005 with every field intact, listed by thread_id: 300 before 500.
  EXPECT_EQ(*favourites, (std::vector<Favorite>{
                             {300, 5, "欢乐恶搞", "def", "名", "", "", "2024-01-02 10:00:00"},
                             {500, 4, "综合版", "abc", "", "标题", "备注", "2024-01-01 10:00:00"},
                         }));
  // After 0005 the favorites key is thread_id.
  EXPECT_EQ(rows_of(store, "SELECT name FROM pragma_table_info('favorites') WHERE pk = 1"),
            std::vector<std::string>{"thread_id"});
  // Rows from before the image columns read back with empty ones.
  EXPECT_EQ(rows_of(store, "SELECT local_id, post_id, ext, img FROM my_posts"),
            std::vector<std::string>{"1|1||"});
  // rows_of printed empty text, not NULL, for ext and img, and the model also loads them as empty
  // strings.
  auto posts = exec_query(store, models::db::MyPost::all_statement());
  ASSERT_TRUE(posts);
  ASSERT_EQ(posts->size(), 1u);
  EXPECT_EQ((*posts)[0].img, "");
  EXPECT_EQ((*posts)[0].ext, "");
}

TEST(OpenStore, FailingMigrationStopsWithItsContextAndKeepsEarlierOnes) {
  Logs logs;
  TempDir dir;
  {
    // Only 0000 and 0001, so favorites still accepts the two rows with the same thread_id 7 below.
    LocalStore old = open_ok(dir, first(2));
    ASSERT_TRUE(
        old.execute("INSERT INTO favorites (thread_id, forum_id, forum_name, user_hash, name, "
                    "title, note, cached_at) VALUES "
                    "(7, 1, '', '', '', '', '', ''), (7, 1, '', '', '', '', '', '');"));
  }
  logs.clear();
  // The third migration, 0002, fails on the duplicated thread_id.
  auto failed = open_local_store(dir.app_dir());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain_text(),
            "应用迁移失败: UNIQUE constraint failed: favorites.thread_id");
  // The ready line is logged before migrations run, so it appears even though opening fails.
  EXPECT_EQ(logs.with("本地数据仓储已就绪").size(), 1u);

  // The first two stay recorded; the failed one left no trace.
  auto conn = Connection::open(dir.path() / "data.db");
  // A bare Connection is used here, because open_local_store would run the failing migration
  // again.
  ASSERT_TRUE(conn);
  auto recorded = (*conn)->fetch_all("SELECT name FROM __brisko_migrations ORDER BY name");
  ASSERT_TRUE(recorded);
  ASSERT_EQ(recorded->size(), 2u);
  EXPECT_EQ(std::get<std::string>((*recorded)[1][0]), "0001_add_timeline_storage.sql");
  auto index =
      (*conn)->fetch_all("SELECT sql FROM sqlite_master WHERE name = 'index_my_posts_by_post_id'");
  ASSERT_TRUE(index);
  ASSERT_EQ(index->size(), 1u);
  // Only two rows are recorded and the my_posts index still lacks UNIQUE: the failing migration is
  // applied whole or not at all.
  EXPECT_EQ(std::get<std::string>((*index)[0][0]).find("UNIQUE"), std::string::npos);
}

TEST(OpenStore, FailuresNameTheStep) {
  Logs logs;
  TempDir dir;
  // Tables made by hand, without the bookkeeping table.
  {
    auto conn = Connection::open(dir.path() / "data.db");
    ASSERT_TRUE(conn);
    // A model table with no bookkeeping table makes the first migration's own CREATE TABLE collide
    // with it.
    ASSERT_TRUE((*conn)->execute_batch("CREATE TABLE forum_groups (id INTEGER)"));
  }
  auto existing = open_local_store(dir.app_dir());
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error().chain_text(), "应用迁移失败: table \"forum_groups\" already exists");

  // An error from resolving the application directory is passed through, with the database-path
  // context in front.
  auto no_dir = open_local_store(std::unexpected(base::Error("无法获取操作系统配置目录")));
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().chain_text(), "无法获取数据库路径: 无法获取操作系统配置目录");

  // An application "directory" that is a plain file cannot hold data.db.
  TempDir other;
  std::ofstream(other.path() / "file") << "x";
  // A path under a regular file cannot be opened as data.db, and the failure is reported at
  // database initialisation, before any migration.
  auto unopenable = open_local_store(base::Result<std::filesystem::path>(other.path() / "file"));
  ASSERT_FALSE(unopenable);
  EXPECT_EQ(unopenable.error().chain_text(), "初始化 Brisko Db 失败: unable to open database file");

  // A data.db that is not a database at all.
  TempDir garbage;
  // 4096 bytes of 'x' with no SQLite header are refused at initialisation.
  std::ofstream(garbage.path() / "data.db") << std::string(4096, 'x');
  auto corrupt = open_local_store(garbage.app_dir());
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().chain_text(), "初始化 Brisko Db 失败: file is not a database");
}

TEST(OpenStore, BookkeepingRowsDecideWhatRuns) {
  Logs logs;
  TempDir dir;
  {
    // Five migrations leave only 0005 unapplied. The rows added next are an id no migration has,
    // and 0005's id under another name.
    LocalStore old = open_ok(dir, first(5));
    // An unknown identifier is ignored; a known one under another name counts.
    ASSERT_TRUE(old.execute(
        "INSERT INTO __brisko_migrations VALUES (42, 'unknown.sql', '2020-01-01 00:00:00');"
        "INSERT INTO __brisko_migrations VALUES (1858852559252924886, 'renamed.sql', "
        "'2020-01-01 00:00:00');"));
  }
  {
    // The reopen treats 0005 as applied because its id is present, and ignores the unknown id 42.
    LocalStore store = open_ok(dir);
    EXPECT_EQ(logs.with("迁移应用完成（无新迁移）").size(), 1u);
    // favorites keeps local_id as its key, showing 0005 was skipped whatever name its row carried.
    EXPECT_EQ(rows_of(store, "SELECT name FROM pragma_table_info('favorites') WHERE pk = 1"),
              std::vector<std::string>{"local_id"});
    // Every model table dropped by hand: nothing is applied, and the check says so.
    ASSERT_TRUE(store.execute(
        "DROP TABLE forum_groups; DROP TABLE forums; DROP TABLE threads; DROP TABLE replies;"
        "DROP TABLE my_posts; DROP TABLE favorites; DROP TABLE blocked_threads;"
        "DROP TABLE tips; DROP TABLE notices; DROP TABLE timelines;"));
  }
  logs.clear();
  LocalStore store = open_ok(dir);
  // With bookkeeping rows present but no model tables, nothing is applied and the check logs its
  // other message.
  EXPECT_EQ(logs.with("空库：嵌入式迁移已建立基线 schema").size(), 1u);
  EXPECT_TRUE(logs.with("数据库已初始化（表已存在）| schema 演进由嵌入式迁移负责").empty());
}

}  // namespace
}  // namespace orvel::core::storage::db
