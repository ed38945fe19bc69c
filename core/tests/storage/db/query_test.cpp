/*
 * Runs the statement builders and exec_* helpers from sql/query.h against a migrated test store.
 * It covers filters, IN lists beyond SQLite's bound-parameter limit, ordering with limits, inserts
 * with defaults and assigned keys, updates that write stored values back into the record, counts,
 * deletes, transactions and conversion of loaded columns. The fixture's helpers insert Thread and
 * MyPost rows with fixed filler values and collect the keys a select returns, so most cases
 * compare key lists in a chosen order. Errors are matched on message text to show which column and
 * type were involved.
 */
#include "core/src/sql/query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "core/src/models/db/models.h"
#include "core/tests/storage/db/store_fixture.h"

namespace orvel::core::storage::db {
namespace {

using models::db::MyPost;
using models::db::Notice;
using models::db::Reply;
using models::db::Thread;
using sql::DeleteStatement;
using sql::exec_count;
using sql::exec_delete;
using sql::exec_insert;
using sql::exec_query;
using sql::exec_update;
using sql::field_number;
using sql::filter_and;
using sql::FilterExpr;
using sql::Order;
using sql::path;
using sql::path_eq_i32;
using sql::path_eq_str;
using sql::path_in_i32_list;
using sql::path_in_i32_slice;
using sql::path_in_string_list;
using sql::path_ne_i32;
using sql::path_ne_str;
using sql::SelectStatement;
using testing::StoreTest;

// ---- statements on a real database ----

class QueryTest : public StoreTest {
 protected:
  // Sets every NOT NULL column, with forum_id as id % 3 and content_hash as the id. Returns the
  // inserted Thread, or a default one after a reported failure.
  Thread add_thread(std::int32_t id, std::string cached_at, std::optional<std::string> viewed,
                    std::string user_hash = "u") {
    auto insert = Thread::create_statement();
    insert.id(id).forum_id(id % 3).user_hash(std::move(user_hash)).name("").title("t").content("c");
    insert.published_at("2024-01-01 00:00:00").img("").ext("").admin(false).sage(false).hide(false);
    insert.content_hash(id).reply_count(0).cached_at(std::move(cached_at)).last_viewed_at(viewed);
    auto t = exec_insert(store(), std::move(insert));
    EXPECT_TRUE(t) << t.error().chain_text();
    return t.value_or(Thread{});
  }

  // post_id may be null; local_id is left for the database to assign.
  MyPost add_my_post(std::optional<std::int32_t> post_id) {
    auto insert = MyPost::create_statement();
    insert.post_id(post_id).page_num(1).post_type("reply").user_hash("u").content("c").published_at(
        "p");
    auto p = exec_insert(store(), std::move(insert));
    EXPECT_TRUE(p) << p.error().chain_text();
    return p.value_or(MyPost{});
  }

  // MyPost rows are identified by local_id and every other model by id, chosen at compile time.
  template <class M>
  std::vector<std::int64_t> ids(SelectStatement<M> select) {
    auto rows = exec_query(store(), std::move(select));
    EXPECT_TRUE(rows) << rows.error().chain_text();
    std::vector<std::int64_t> out;
    for (const auto& r : rows.value_or(std::vector<M>{})) {
      if constexpr (std::is_same_v<M, MyPost>) {
        out.push_back(r.local_id);
      } else {
        out.push_back(r.id);
      }
    }
    return out;
  }
};

TEST_F(QueryTest, FiltersFollowSqliteNullSemantics) {
  add_thread(1, "2024-01-01 00:00:01", "2024-02-01 00:00:00", "a");
  // Thread 2 has empty cached_at and null last_viewed_at, the edge row several filters below must
  // handle.
  add_thread(2, "", std::nullopt, "b");
  add_thread(3, "2024-01-01 00:00:03", "2024-03-01 00:00:00", "a");
  const auto p1 = add_my_post(5);
  const auto p2 = add_my_post(std::nullopt);
  const auto p3 = add_my_post(7);

  struct Case {
    const char* name;
    FilterExpr filter;
    std::vector<std::int64_t> expected;
  };
  // Threads 1 and 3 belong to user a and thread 2 to user b. The hash containing a quote is bound
  // as a value and matches nothing. An empty IN matches no row instead of lifting the filter,
  // listing 3 twice still yields thread 3 once, and the ne on empty text drops only thread 2.
  const Case thread_cases[] = {
      {"no filter", FilterExpr(), {1, 2, 3}},
      {"key that no row has", path_eq_i32(path<&Thread::id>(), 99), {}},
      {"ne empty text drops empty", path_ne_str(path<&Thread::cached_at>(), ""), {1, 3}},
      {"ne i32", path_ne_i32(path<&Thread::id>(), 2), {1, 3}},
      {"eq text", path_eq_str(path<&Thread::user_hash>(), "a"), {1, 3}},
      {"quote in text stays a value", path_eq_str(path<&Thread::user_hash>(), "a' OR 1=1 --"), {}},
      {"empty IN", path_in_i32_list(path<&Thread::id>(), {}), {}},
      {"IN keeps duplicates harmless", path_in_i32_list(path<&Thread::id>(), {3, 3, 1}), {1, 3}},
      {"IN texts", path_in_string_list(path<&Thread::user_hash>(), {"b", "zz"}), {2}},
      {"AND",
       filter_and(path_eq_str(path<&Thread::user_hash>(), "a"),
                  path_ne_i32(path<&Thread::id>(), 1)),
       {3}},
  };
  for (const auto& k : thread_cases) {
    // An empty FilterExpr selects every row, as the first case expects.
    auto select = Thread::query_statement(k.filter);
    select.order_by(path<&Thread::id>(), Order::kAsc);
    EXPECT_EQ(ids(std::move(select)), k.expected) << k.name;
  }

  // p2's null post_id fails both ne filters, because comparing NULL with 5 or 0 gives null rather
  // than true in SQLite; only posts with a number remain.
  const Case my_post_cases[] = {
      {"ne skips null", path_ne_i32(path<&MyPost::post_id>(), 5), {p3.local_id}},
      {"ne 0 skips placeholders",
       path_ne_i32(path<&MyPost::post_id>(), 0),
       {p1.local_id, p3.local_id}},
      {"eq", path_eq_i32(path<&MyPost::post_id>(), 7), {p3.local_id}},
  };
  for (const auto& k : my_post_cases) {
    auto select = MyPost::all_statement();
    select.filter(k.filter).order_by(path<&MyPost::local_id>(), Order::kAsc);
    EXPECT_EQ(ids(std::move(select)), k.expected) << k.name;
  }
  (void)p2;
}

TEST_F(QueryTest, LongInListsPassTheParameterLimit) {
  // Fifty threads, ids 1 to 50, each with user_hash h followed by its id.
  for (int id = 1; id <= 50; ++id) add_thread(id, "x", std::nullopt, "h" + std::to_string(id));
  // Far more values than SQLite accepts as bound parameters of one statement.
  std::vector<std::int32_t> many(40000);
  // many holds 40 through 40039, so only ids 40 to 50 exist among them: eleven rows.
  std::iota(many.begin(), many.end(), 40);
  std::vector<std::string> hashes;
  // h45 through h40044 match threads 45 to 50; descending with limit 2 keeps 50 and 49.
  for (int i = 0; i < 40000; ++i) hashes.push_back("h" + std::to_string(i + 45));

  auto by_id = Thread::query_statement(path_in_i32_list(path<&Thread::id>(), many));
  by_id.order_by(path<&Thread::id>(), Order::kAsc);
  EXPECT_EQ(ids(std::move(by_id)),
            (std::vector<std::int64_t>{40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50}));

  auto by_hash = Thread::query_statement(path_in_string_list(path<&Thread::user_hash>(), hashes));
  by_hash.order_by(path<&Thread::id>(), Order::kDesc).limit(2);
  EXPECT_EQ(ids(std::move(by_hash)), (std::vector<std::int64_t>{50, 49}));

  // The slice form takes the same 40000 ids and deletes the eleven matching threads.
  auto del =
      exec_delete(store(), DeleteStatement<Thread>{path_in_i32_slice(path<&Thread::id>(), many)});
  ASSERT_TRUE(del) << del.error().chain_text();
  EXPECT_EQ(*del, 11u);
}

TEST_F(QueryTest, ManyStatementShapesOnOneConnection) {
  for (int id = 1; id <= 70; ++id) add_thread(id, "c", std::nullopt, "h" + std::to_string(id));
  // More distinct statements than a connection keeps prepared, each run
  // twice: every one must answer for its own shape.
  for (int round = 0; round < 2; ++round) {
    // n from 0 to 66 gives 67 IN-list lengths per round, each a different statement shape; the
    // second round runs every shape again after the others.
    for (int n = 0; n <= 66; ++n) {
      std::vector<std::int32_t> some(static_cast<std::size_t>(n));
      std::iota(some.begin(), some.end(), 1);
      auto by_id =
          exec_count(store(), Thread::query_statement(path_in_i32_list(path<&Thread::id>(), some)));
      ASSERT_TRUE(by_id);
      // Threads 1 to 70 exist, so ids 1..n match exactly n rows, and the empty list counts zero.
      EXPECT_EQ(*by_id, static_cast<std::uint64_t>(n));
      std::vector<std::string> hashes;
      for (int i = 1; i <= n; ++i) hashes.push_back("h" + std::to_string(i));
      auto select =
          Thread::query_statement(path_in_string_list(path<&Thread::user_hash>(), hashes));
      select.filter(path_ne_i32(path<&Thread::id>(), 1));
      // Hashes h1..hn minus thread 1 leave n - 1 rows; for n = 0 the expectation is clamped to 0.
      EXPECT_EQ(ids(std::move(select)).size(), static_cast<std::size_t>(std::max(0, n - 1)));
    }
  }
}

TEST_F(QueryTest, OrderingAndLimit) {
  add_thread(1, "c1", "2024-02-01 00:00:00");
  add_thread(2, "c2", std::nullopt);
  add_thread(3, "c3", "2024-03-01 00:00:00");
  add_thread(4, "c4", "2024-01-01 00:00:00");
  struct Case {
    Order order;
    std::optional<std::uint64_t> limit;
    std::vector<std::int64_t> expected;
  };
  // Thread 2's null last_viewed_at sorts first ascending and last descending, as SQLite orders
  // NULL; the others order 4, 1, 3 by date. A limit of 0 returns no rows, and UINT64_MAX returns
  // all four, as with no limit.
  const Case cases[] = {
      {Order::kDesc, 2000, {3, 1, 4, 2}},  // nulls last when descending
      {Order::kAsc, std::nullopt, {2, 4, 1, 3}}, {Order::kDesc, 2, {3, 1}}, {Order::kDesc, 0, {}},
      {Order::kAsc, UINT64_MAX, {2, 4, 1, 3}},
  };
  for (const auto& k : cases) {
    auto select = Thread::all_statement();
    select.order_by(path<&Thread::last_viewed_at>(), k.order);
    if (k.limit) select.limit(*k.limit);
    EXPECT_EQ(ids(std::move(select)), k.expected);
  }
}

TEST_F(QueryTest, InsertAppliesDefaultsAndReturnsAssignedKeys) {
  // add_thread never sets fresh, indexed, last_viewed_page or last_viewed_reply_id, so the
  // returned record shows the values the table supplies for them.
  const Thread t = add_thread(10, "c", std::nullopt);
  EXPECT_TRUE(t.fresh);
  EXPECT_FALSE(t.indexed);
  EXPECT_FALSE(t.last_viewed_at.has_value());
  EXPECT_FALSE(t.last_viewed_page.has_value());
  EXPECT_FALSE(t.last_viewed_reply_id.has_value());

  auto r = Reply::create_statement();
  r.id(1).thread_id(10).page_num(2).user_hash("").name("").title("").content("").content_hash(0);
  r.published_at("").img("").ext("").admin(false).sage(false).hide(false);
  auto reply = exec_insert(store(), std::move(r));
  ASSERT_TRUE(reply) << reply.error().chain_text();
  // indexed starts out false on replies as well.
  EXPECT_FALSE(reply->indexed);

  // Database-assigned keys come back, and AUTOINCREMENT never reuses one.
  const auto a = add_my_post(1);
  // a gets local_id 1 and b gets 2; after b is deleted the next insert gets 3, not 2.
  const auto b = add_my_post(std::nullopt);
  EXPECT_EQ(a.local_id, 1);
  EXPECT_EQ(b.local_id, 2);
  EXPECT_EQ(b.img, "");
  EXPECT_EQ(b.ext, "");
  ASSERT_TRUE(exec_delete(store(), MyPost::delete_statement(b)));
  EXPECT_EQ(add_my_post(std::nullopt).local_id, 3);

  // A slot left unset is null: a NOT NULL column refuses it.
  auto incomplete = Thread::create_statement();
  // Only id is set; the other slots are bound as null, so the insert fails on a NOT NULL
  // constraint.
  incomplete.id(11);
  auto refused = exec_insert(store(), std::move(incomplete));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("NOT NULL"), std::string::npos)
      << refused.error().message();

  // Two placeholders coexist; a number appears once.
  EXPECT_EQ(add_my_post(std::nullopt).local_id, 4);
  // local_ids 3 and 4 both have a null post_id and coexist, but a second post_id 1 clashes with
  // a's row.
  auto dup = MyPost::create_statement();
  dup.post_id(1).page_num(1).post_type("reply").user_hash("u").content("c").published_at("p");
  auto dup_result = exec_insert(store(), std::move(dup));
  ASSERT_FALSE(dup_result);
  EXPECT_NE(dup_result.error().message().find("UNIQUE"), std::string::npos);
}

TEST_F(QueryTest, UpdateWritesReturnedFieldsIntoTheRecord) {
  Thread t = add_thread(5, "c", "2024-01-01 00:00:00");
  // The update is built around t; a successful exec_update copies the stored values back into t.
  models::db::ThreadUpdate update(t);
  update.last_viewed_at("2024-05-05 05:05:05").last_viewed_reply_id(77);
  update.set<&Thread::last_viewed_page>(3u);
  ASSERT_TRUE(exec_update(store(), update));
  EXPECT_EQ(t.last_viewed_at, "2024-05-05 05:05:05");
  EXPECT_EQ(t.last_viewed_page, 3u);
  EXPECT_EQ(t.last_viewed_reply_id, 77);

  models::db::ThreadUpdate clear(t);
  // Setting last_viewed_at to nullopt writes NULL, and t then holds no value for it.
  clear.last_viewed_at(std::nullopt).set<&Thread::fresh>(false);
  ASSERT_TRUE(exec_update(store(), clear));
  EXPECT_FALSE(t.last_viewed_at.has_value());
  EXPECT_FALSE(t.fresh);

  auto stored = exec_query(store(), Thread::query_statement(path_eq_i32(path<&Thread::id>(), 5)));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0], t);

  // More assignments than the statement holds inline, the same field
  // several times: the last value wins, in the row and in the record. A
  // statement passed as an lvalue keeps its values.
  models::db::ThreadUpdate many(t);
  // i runs from 0 to 39, so the last value is 10 + 39 % 20 = 29, giving "2024-06-29".
  for (int i = 0; i < 40; ++i) many.last_viewed_at("2024-06-" + std::to_string(10 + i % 20));
  many.last_viewed_reply_id(9);
  ASSERT_TRUE(exec_update(store(), many));
  EXPECT_EQ(t.last_viewed_at, "2024-06-29");
  EXPECT_EQ(t.last_viewed_reply_id, 9);
  // t is changed only locally; running the same update again restores the stored values, so the
  // statement still holds them after its first run.
  t.last_viewed_at = "changed meanwhile";
  t.last_viewed_reply_id = 1;
  ASSERT_TRUE(exec_update(store(), many));  // the same values once more
  EXPECT_EQ(t.last_viewed_at, "2024-06-29");
  EXPECT_EQ(t.last_viewed_reply_id, 9);
  auto reread = exec_query(store(), Thread::query_statement(path_eq_i32(path<&Thread::id>(), 5)));
  ASSERT_TRUE(reread);
  ASSERT_EQ(reread->size(), 1u);
  EXPECT_EQ((*reread)[0], t);

  // A failed update leaves the record as it was.
  const auto a = add_my_post(1);
  MyPost b = add_my_post(2);
  const MyPost before = b;
  models::db::MyPostUpdate clash(b);
  // post_id 1 already belongs to a, so the update fails on uniqueness and b must stay equal to
  // before.
  clash.post_id(1).content("changed");
  EXPECT_FALSE(exec_update(store(), clash));
  EXPECT_EQ(b, before);
  (void)a;

  // A value of the wrong kind for its field: SQLite stores it, the reload
  // refuses it and says what it expected; fields before it are refreshed.
  models::db::MyPostUpdate odd(b);
  // The untyped assign puts text into page_num. SQLite stores it, and reloading fails on that
  // column after content has already been refreshed in b.
  odd.content("new").assign(field_number<&MyPost::page_num>(), std::string("x"));
  auto refused = exec_update(store(), std::move(odd));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "column \"page_num\" of model MyPost: expected uint32, found text");
  EXPECT_EQ(b.content, "new");
  // Only the local copy is reset; the stored page_num stays text until typed_last below writes 7.
  b = before;

  // Typed and untyped values of one field: the last one given is written.
  models::db::MyPostUpdate typed_last(b);
  // Text is assigned first and the typed 7 after it, so 7 is written.
  typed_last.assign(field_number<&MyPost::page_num>(), std::string("x")).set<&MyPost::page_num>(7u);
  ASSERT_TRUE(exec_update(store(), std::move(typed_last)));
  EXPECT_EQ(b.page_num, 7u);
  models::db::MyPostUpdate untyped_last(b);
  // The typed 8 comes first and the untyped int64 9 last, so 9 is written and read back as uint32.
  untyped_last.set<&MyPost::page_num>(8u).assign(field_number<&MyPost::page_num>(), std::int64_t{9});
  ASSERT_TRUE(exec_update(store(), std::move(untyped_last)));
  EXPECT_EQ(b.page_num, 9u);
  b = before;

  // A row deleted meanwhile: nothing to change, no error.
  ASSERT_TRUE(exec_delete(store(), MyPost::delete_statement(b)));
  // The row is gone, so the update matches nothing, succeeds and leaves b unchanged.
  models::db::MyPostUpdate gone(b);
  gone.content("x");
  EXPECT_TRUE(exec_update(store(), gone));
  EXPECT_EQ(b.content, before.content);
}

TEST_F(QueryTest, CountsAndDeletes) {
  // value_or(99) turns a failed count into a number the check rejects.
  EXPECT_EQ(count_threads(store()).value_or(99), 0u);
  // Odd ids 1, 3 and 5 get user_hash odd; ids 2 and 4 get even.
  for (int id = 1; id <= 5; ++id) add_thread(id, "c", std::nullopt, id % 2 ? "odd" : "even");
  add_my_post(std::nullopt);
  EXPECT_EQ(count_threads(store()).value_or(99), 5u);
  EXPECT_EQ(count_my_posts(store()).value_or(99), 1u);
  auto all = exec_count(store(), Thread::all_statement());
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, 5u);
  auto odd =
      exec_count(store(), Thread::query_statement(path_eq_str(path<&Thread::user_hash>(), "odd")));
  ASSERT_TRUE(odd);
  EXPECT_EQ(*odd, 3u);
  // The delete built from the select removes the three odd threads and reports that count.
  auto removed = exec_delete(store(), DeleteStatement<Thread>::from(Thread::query_statement(
                                          path_eq_str(path<&Thread::user_hash>(), "odd"))));
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 3u);
  EXPECT_EQ(ids(Thread::all_statement().order_by(path<&Thread::id>(), Order::kAsc)),
            (std::vector<std::int64_t>{2, 4}));
}

TEST_F(QueryTest, TransactionsCommitOrRollBackWhole) {
  {
    // begin() opens a transaction on the store, and exec_insert then takes it in place of the
    // store.
    auto tx = store().begin();
    ASSERT_TRUE(tx);
    auto insert = MyPost::create_statement();
    insert.post_id(1).page_num(1).post_type("thread").user_hash("u").content("c").published_at("p");
    ASSERT_TRUE(exec_insert(*tx, std::move(insert)));
    auto dup = MyPost::create_statement();
    dup.post_id(1).page_num(1).post_type("thread").user_hash("u").content("c").published_at("p");
    // The duplicate post_id fails inside the transaction; leaving the block without commit
    // discards the first insert as well.
    ASSERT_FALSE(exec_insert(*tx, std::move(dup)));
    // Dropped without commit after the failure: nothing of it stays.
  }
  EXPECT_EQ(exec_count(store(), MyPost::all_statement()).value_or(99), 0u);
  {
    auto tx = store().begin();
    ASSERT_TRUE(tx);
    auto insert = MyPost::create_statement();
    insert.post_id(2).page_num(1).post_type("thread").user_hash("u").content("c").published_at("p");
    ASSERT_TRUE(exec_insert(*tx, std::move(insert)));
    // Uncommitted rows are invisible to other connections.
    EXPECT_EQ(exec_count(store(), MyPost::all_statement()).value_or(99), 0u);
    // Until this commit a count through store() sees no rows; after it the row is visible.
    ASSERT_TRUE(tx->commit());
    // A transaction that has already committed refuses a second commit.
    EXPECT_FALSE(tx->commit());  // finished
  }
  EXPECT_EQ(exec_count(store(), MyPost::all_statement()).value_or(99), 1u);
}

TEST_F(QueryTest, LoadingConvertsOrNamesTheExpectedType) {
  // Raw SQL bypasses the model to store a date above 2^31 and enable as 2.
  sql("INSERT INTO notices (date, content, enable, dismissed, cached_at) "
      "VALUES (20240305000000, 'n', 2, 0, 'c')");
  auto notices = exec_query(store(), Notice::all_statement());
  ASSERT_TRUE(notices) << notices.error().chain_text();
  ASSERT_EQ(notices->size(), 1u);
  EXPECT_EQ((*notices)[0].date, 20240305000000);  // above 2^31, kept whole
  EXPECT_TRUE((*notices)[0].enable);              // any non-zero is true

  struct Case {
    const char* sql;
    const char* expected;
  };
  // Each statement either fails itself under a constraint or stores a value the model cannot load,
  // and both paths must produce the expected message. The NULL cached_at case never reaches a
  // load, because NOT NULL stops the UPDATE.
  const Case cases[] = {
      {"UPDATE notices SET content = x'05'",
       "column \"content\" of model Notice: expected text, found blob"},
      {"UPDATE notices SET content = 'n', enable = 'yes'",
       "column \"enable\" of model Notice: expected bool, found text"},
      {"UPDATE notices SET enable = 1, cached_at = NULL",
       "NOT NULL constraint failed: notices.cached_at"},
  };
  for (const auto& k : cases) {
    auto st = store().execute(k.sql);
    if (!st) {
      EXPECT_EQ(st.error().message(), k.expected);
      continue;
    }
    auto loaded = exec_query(store(), Notice::all_statement());
    ASSERT_FALSE(loaded) << k.sql;
    EXPECT_EQ(loaded.error().message(), k.expected);
  }

  // thread_id 3000000000 is above the int32 maximum of 2147483647, so loading names both the value
  // and the target type.
  sql("INSERT INTO replies VALUES (1, 3000000000, 1, '', '', '', '', 0, '', '', '', 0, 0, 0, 0)");
  auto replies = exec_query(store(), Reply::all_statement());
  ASSERT_FALSE(replies);
  EXPECT_EQ(replies.error().message(),
            "column \"thread_id\" of model Reply: value 3000000000 out of range for int32");
}

}  // namespace
}  // namespace orvel::core::storage::db
