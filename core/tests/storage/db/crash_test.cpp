// A process killed in the middle of an archive or a trim leaves
// data.db as it was before that write, never half of it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/src/storage/db/maintenance.h"
#include "core/src/storage/db/thread.h"
#include "core/tests/storage/db/store_fixture.h"

namespace orvel::core::storage::db {
namespace {

namespace api = models::api;
using models::db::Reply;
using models::db::Thread;
using sql::exec_count;
using sql::exec_query;
using sql::Order;
using sql::path;

api::Post plain_reply(std::int32_t id, std::string content) {
  api::Post p;
  p.id = id;
  p.user_hash = "u";
  p.content = std::move(content);
  p.now = api::Timestamp{1709644029, 0};
  return p;
}

api::Thread page(std::int32_t id, std::string content, std::vector<api::Post> replies) {
  api::Thread t;
  t.id = id;
  t.fid = 1;
  t.user_hash = "op";
  t.content = std::move(content);
  t.replies = std::move(replies);
  return t;
}

// A statement slow enough that the writer is still inside its transaction
// when it is killed: a billion-row join, run by a trigger.
constexpr const char* kStallTable =
    "CREATE TABLE stall(n INTEGER);"
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000) "
    "INSERT INTO stall SELECT x FROM c;";

class CrashTest : public ::testing::Test {
 protected:
  LocalStore open() {
    auto s = open_local_store(dir_.app_dir());
    EXPECT_TRUE(s) << s.error().chain_text();
    return std::move(*s);
  }
  void sql(LocalStore& s, const std::string& text) {
    auto st = s.execute(text);
    ASSERT_TRUE(st) << st.error().chain_text();
  }

  // Runs `work` on its own store in a forked child, waits until the child
  // holds the database's write lock after it has announced the work, and
  // kills it there.
  void kill_inside_write(const std::function<void(LocalStore&)>& work) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      auto s = open_local_store(dir_.app_dir());
      if (!s) _exit(2);
      if (write(ready[1], "x", 1) != 1) _exit(3);
      work(*s);
      _exit(0);  // the stall never lets it get here
    }
    close(ready[1]);
    char byte = 0;
    const bool announced = read(ready[0], &byte, 1) == 1;
    close(ready[0]);

    bool locked = false;
    if (announced) {
      sqlite3* db = nullptr;
      const std::string file = (dir_.path() / "data.db").string();
      ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
      sqlite3_busy_timeout(db, 0);
      // A safety bound for a child that never takes the lock, not a timing.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      while (!locked && std::chrono::steady_clock::now() < give_up) {
        const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        if (rc == SQLITE_BUSY) {
          locked = true;
        } else {
          sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }
      sqlite3_close(db);
    }
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(announced);
    ASSERT_TRUE(locked) << "the child never began its write";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }

  void expect_intact(LocalStore& s) {
    auto rows = s.fetch_all("PRAGMA integrity_check");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(std::get<std::string>((*rows)[0][0]), "ok");
  }

  base::testing::SilencedLog quiet_;
  testing::TempDir dir_;
};

TEST_F(CrashTest, KilledMidArchiveLeavesThePageAsItWas) {
  {
    LocalStore s = open();
    ASSERT_TRUE(archive_thread_detail(s, page(10, "old head", {plain_reply(11, "old"), plain_reply(12, "old")}),
                                      10, 1, true));
    sql(s, kStallTable);
    sql(s, "CREATE TRIGGER stall_insert BEFORE INSERT ON replies WHEN NEW.id = 999 "
           "BEGIN SELECT count(*) FROM stall a, stall b, stall c; END");
  }
  // Head rewritten, 11 edited, 12 vanished, 13 new, then the stall.
  kill_inside_write([](LocalStore& s) {
    (void)archive_thread_detail(
        s, page(10, "new head", {plain_reply(11, "new"), plain_reply(13, "new"), plain_reply(999, "stall")}), 10, 1,
        true);
  });

  LocalStore s = open();
  expect_intact(s);
  auto head = exec_query(s, Thread::all_statement());
  ASSERT_TRUE(head);
  ASSERT_EQ(head->size(), 1u);
  EXPECT_EQ(head->front().content, "old head");
  auto sel = Reply::all_statement();
  sel.order_by(path<&Reply::id>(), Order::kAsc);
  auto replies = exec_query(s, std::move(sel));
  ASSERT_TRUE(replies);
  ASSERT_EQ(replies->size(), 2u);
  EXPECT_EQ((*replies)[0].content, "old");
  EXPECT_EQ((*replies)[1].id, 12);
}

TEST_F(CrashTest, KilledMidTrimKeepsEveryThread) {
  {
    LocalStore s = open();
    for (std::int32_t id = 1; id <= 1200; ++id) {
      ASSERT_TRUE(archive_thread_detail(s, page(id, "h", {plain_reply(100000 + id, "r")}), id, 1, true));
    }
    sql(s, kStallTable);
    // In the third chunk, after two chunks were deleted in the transaction.
    sql(s, "CREATE TRIGGER stall_delete BEFORE DELETE ON threads WHEN OLD.id = 1100 "
           "BEGIN SELECT count(*) FROM stall a, stall b, stall c; END");
  }
  kill_inside_write([](LocalStore& s) {
    TrimPolicy everything;
    everything.use_min_count = true;  // keeping none
    (void)trim_archived_threads(s, everything);
  });

  LocalStore s = open();
  expect_intact(s);
  EXPECT_EQ(*exec_count(s, Thread::all_statement()), 1200u);
  EXPECT_EQ(*exec_count(s, Reply::all_statement()), 1200u);
}

}  // namespace
}  // namespace orvel::core::storage::db
