/*
 * Tests the database side of the models. Each record is inserted through its create builder into a
 * scratch database built only by the embedded migrations, then read back unchanged. The file also
 * covers registration order in the model registry, field numbers, and store time text at UTC+8 in
 * both directions. `ModelsTest` sets up the tables on a single connection that `OneConnection`
 * lends to every statement, so `round_trip` reads back exactly the row it inserted.
 */
#include "core/src/models/db/models.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "base/testing/temp_dir.h"
#include "core/src/models/db/migrations.h"
#include "core/src/models/db/store_time.h"
#include "core/src/sql/connection.h"
#include "core/src/sql/pool.h"

namespace orvel::core::models::db {
namespace {

using sql::exec_insert;
using sql::exec_query;
using sql::field_number;

// Limits are written into columns to prove extreme values survive storage, e.g. kMaxU32 in
// unsigned columns and kMinI64 as a content hash.
constexpr auto kMaxI32 = std::numeric_limits<std::int32_t>::max();
constexpr auto kMinI32 = std::numeric_limits<std::int32_t>::min();
constexpr auto kMaxU32 = std::numeric_limits<std::uint32_t>::max();
constexpr auto kMinI64 = std::numeric_limits<std::int64_t>::min();

// The tables of data.db on a scratch file, made by the embedded migrations
// alone: the records need their tables, not the store that opens them.
class ModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = sql::Connection::open(dir_.path() / "data.db");
    ASSERT_TRUE(conn) << conn.error().chain_text();
    tables_.conn = std::move(*conn);
    for (const auto& m : EMBEDDED_MIGRATIONS) {
      for (std::string_view statement : split_migration(m.sql)) {
        // Pieces run one at a time in split order; a failing one stops setup and names its
        // migration.
        auto st = tables_.conn->execute_batch(statement);
        ASSERT_TRUE(st) << m.name << ": " << st.error().chain_text();
      }
    }
  }

  // Inserts through the builder, then checks that the returned record and
  // the one read back both equal `expected`.
  template <class M, class Create>
  void round_trip(Create insert, const M& expected) {
    auto created = exec_insert<M>(tables_, std::move(insert));
    ASSERT_TRUE(created) << created.error().chain_text();
    EXPECT_EQ(*created, expected) << M::schema().name;
    auto loaded = exec_query(tables_, M::all_statement());
    ASSERT_TRUE(loaded) << loaded.error().chain_text();
    // Each model is inserted once into its own empty table, so exactly one row must come back.
    ASSERT_EQ(loaded->size(), 1u) << M::schema().name;
    EXPECT_EQ(loaded->front(), expected) << M::schema().name;
  }

 private:
  // Every statement runs on the one connection.
  struct OneConnection final : sql::Executor {
    base::Result<sql::PooledConnection> connection() override {
      // Hands out the one connection opened in SetUp, so every statement sees the same tables.
      return sql::PooledConnection::borrowed(*conn);
    }
    std::unique_ptr<sql::Connection> conn;
  };

  base::testing::TempDir dir_{"orvel-models"};
  OneConnection tables_;
};

// Values sit at type limits, in empty text, and in content with quotes, newlines and markup, to
// show each column keeps them exactly. Fields the builders leave unset come back as nullopt, or as
// id 1 for MyPost and Tip, which the empty table assigns on insert.
TEST_F(ModelsTest, EveryModelRoundTrips) {
  {
    auto c = ForumGroup::create_statement();
    c.id(kMaxI32).sort(kMinI32).name("综合").status("n");
    round_trip(std::move(c), ForumGroup{kMaxI32, kMinI32, "综合", "n"});
  }
  {
    auto c = Forum::create_statement();
    c.id(4).group_id(1).sort(-2).name("综合版1").display_name("综合版").description("<b>说明</b>");
    c.interval(kMaxU32).safe_mode(-1).auto_delete(10).thread_count(kMaxU32).permission_level(3);
    c.forum_fuse_id(kMinI32).created_at("2024-03-05 21:07:09").updated_at("").status("n");
    round_trip(std::move(c), Forum{4, 1, -2, "综合版1", "综合版", "<b>说明</b>", kMaxU32, -1, 10,
                                   kMaxU32, 3, kMinI32, "2024-03-05 21:07:09", "", "n"});
  }
  {
    auto c = Timeline::create_statement();
    c.id(1).name("综合线").display_name("时间线").notice("").max_page(20);
    round_trip(std::move(c), Timeline{1, "综合线", "时间线", "", 20});
  }
  {
    auto c = Thread::create_statement();
    c.id(50000001).forum_id(4).user_hash("abcDEF1").name("").title("").content("a'b\"c\n<br />");
    c.published_at("2024-03-05 21:07:09").img("2024-03-05/abc").ext(".png").admin(true).sage(false);
    c.hide(true).content_hash(kMinI64).reply_count(kMaxU32).cached_at("2024-03-05 21:08:00");
    c.fresh(false).indexed(true).last_viewed_at("2024-03-06 00:00:00").last_viewed_page(3);
    round_trip(std::move(c), Thread{50000001,
                                    4,
                                    "abcDEF1",
                                    "",
                                    "",
                                    "a'b\"c\n<br />",
                                    "2024-03-05 21:07:09",
                                    "2024-03-05/abc",
                                    ".png",
                                    true,
                                    false,
                                    true,
                                    kMinI64,
                                    kMaxU32,
                                    "2024-03-05 21:08:00",
                                    false,
                                    true,
                                    "2024-03-06 00:00:00",
                                    3u,
                                    std::nullopt});
  }
  {
    auto c = Reply::create_statement();
    c.id(2).thread_id(1).page_num(kMaxU32).user_hash("u").name("名").title("题").content("");
    c.content_hash(-1)
        .published_at("p")
        .img("")
        .ext("")
        .admin(false)
        .sage(true)
        .hide(false)
        .indexed(true);
    round_trip(std::move(c), Reply{2, 1, kMaxU32, "u", "名", "题", "", -1, "p", "", "", false, true,
                                   false, true});
  }
  {
    auto c = MyPost::create_statement();
    c.post_id(kMaxI32).thread_id(std::nullopt).page_num(1).post_type("thread").forum_id(-4);
    c.user_hash("u").content("内容").published_at("2024-03-05T21:07:09+08:00").img("i").ext(".jpg");
    round_trip(std::move(c), MyPost{1, kMaxI32, std::nullopt, 1, "thread", -4, "u", "内容",
                                    "2024-03-05T21:07:09+08:00", "i", ".jpg"});
  }
  {
    auto c = Favorite::create_statement();
    c.thread_id(9).forum_id(4).forum_name("综合版").user_hash("u").name("").title("t").note("笔记");
    c.cached_at("2024-03-05 21:07:09");
    round_trip(std::move(c), Favorite{9, 4, "综合版", "u", "", "t", "笔记", "2024-03-05 21:07:09"});
  }
  {
    auto c = BlockedThread::create_statement();
    c.thread_id(kMinI32).forum_id(0).forum_name("").user_hash("").name("n").title("").note("");
    c.cached_at("c");
    round_trip(std::move(c), BlockedThread{kMinI32, 0, "", "", "n", "", "", "c"});
  }
  {
    auto c = Notice::create_statement();
    c.date(std::numeric_limits<std::int64_t>::max()).content("公告").enable(true).dismissed(false);
    c.cached_at("c");
    round_trip(std::move(c),
               Notice{std::numeric_limits<std::int64_t>::max(), "公告", true, false, "c"});
  }
  {
    auto c = Tip::create_statement();
    c.api_id(std::nullopt).user_hash("").name("").title("").content("tip").content_hash(7);
    c.published_at("p").img("").ext("").admin(true).sage(true).hide(true).cached_at("c");
    round_trip(std::move(c),
               Tip{1, std::nullopt, "", "", "", "tip", 7, "p", "", "", true, true, true, "c"});
  }
}

TEST(Registry, RegistersEachModelOnceInOrder) {
  sql::ModelRegistry registry;
  // Registering one model also registers its relations, depth first, each only once.
  Thread::register_model(registry);  // reaches Forum, ForumGroup and Reply through its relations
  std::vector<std::string_view> names;
  for (const auto* m : registry.models()) names.push_back(m->name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"Thread", "Forum", "ForumGroup", "Reply"}));
  // The full registration adds only models not yet present, giving ten in all.
  register_all_models(registry);
  EXPECT_EQ(registry.models().size(), 10u);
}

TEST(FieldNumbers, FollowDeclarationOrder) {
  EXPECT_EQ(field_number<&Thread::id>(), 0u);
  // The index of a member in declaration order, so Thread's last member at 19 means it has twenty
  // fields, as the Thread built above does.
  EXPECT_EQ(field_number<&Thread::last_viewed_reply_id>(), 19u);
  EXPECT_EQ(field_number<&MyPost::img>(), 9u);
  EXPECT_EQ(field_number<&MyPost::ext>(), 10u);
  EXPECT_EQ(field_number<&Tip::cached_at>(), 13u);
  EXPECT_EQ(Thread::schema().relations.size(), 2u);
}

// ---- store times ----

StoreInstant utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  // Builds an instant from UTC calendar fields by adding the hours, minutes and seconds to the
  // start of the day.
  return StoreInstant(sys_days(year{y} / mo / d).time_since_epoch() + hours{h} + minutes{mi} +
                      seconds{s});
}

TEST(StoreTime, FormatsAtUtcPlusEight) {
  using namespace std::chrono;
  struct Case {
    StoreInstant t;
    const char* text;
  };
  const Case cases[] = {
      {utc(2024, 3, 5, 13, 7, 9), "2024-03-05 21:07:09"},
      {utc(2024, 3, 5, 13, 7, 9) + milliseconds{999}, "2024-03-05 21:07:09"},  // whole seconds
      {utc(2023, 12, 31, 16, 0, 0), "2024-01-01 00:00:00"},  // crosses the day and year
      {utc(2024, 2, 28, 20, 0, 0), "2024-02-29 04:00:00"},
      {StoreInstant{}, "1970-01-01 08:00:00"},
      {utc(1969, 12, 31, 15, 59, 59) + milliseconds{500}, "1969-12-31 23:59:59"},
  };
  // Output is UTC+8, and fractions are dropped by rounding down even before the epoch. Worked
  // case: 1969-12-31 15:59:59.5 UTC plus 8 hours is 23:59:59.5 and prints as 23:59:59, not as
  // 1970-01-01 00:00:00.
  for (const auto& k : cases) EXPECT_EQ(format_store_time(k.t), k.text);
}

TEST(StoreTime, ParsesStoreTextAndRfc3339) {
  using namespace std::chrono;
  struct Case {
    const char* text;
    StoreInstant expected;
  };
  const Case cases[] = {
      {"2024-03-05 21:07:09", utc(2024, 3, 5, 13, 7, 9)},
      {"  2024-03-05 21:07:09\n", utc(2024, 3, 5, 13, 7, 9)},
      {"2024-03-05T21:07:09+08:00", utc(2024, 3, 5, 13, 7, 9)},
      {"2024-03-05T13:07:09Z", utc(2024, 3, 5, 13, 7, 9)},
      {"2024-03-05 13:07:09z", utc(2024, 3, 5, 13, 7, 9)},
      {"2024-03-05T13:07:09.25-01:30", utc(2024, 3, 5, 14, 37, 9) + milliseconds{250}},
      {"2024-3-5 1:2:3", utc(2024, 3, 4, 17, 2, 3)},
      // unreadable: the epoch
      {"", StoreInstant{}},
      {"   ", StoreInstant{}},
      {"yesterday", StoreInstant{}},
      {"2024-02-30 00:00:00", StoreInstant{}},
      {"2024-03-05 24:00:00", StoreInstant{}},
      {"2024-03-05 21:07:09 extra", StoreInstant{}},
      {"2024-03-05T21:07:09", StoreInstant{}},
      {"2024-03-05T21:07:09+8:00", StoreInstant{}},
      {"2024-03-05T21:07:09.Z", StoreInstant{}},
  };
  // Text without a zone is UTC+8, and Z or z means UTC. An offset is subtracted: 13:07:09.25 at
  // -01:30 is 14:37:09.25 UTC. Unpadded fields are fine: 2024-3-5 1:2:3 minus eight hours is
  // 2024-03-04 17:02:03. A "T" form needs an offset with two hour digits, and a fraction needs
  // digits. Any unreadable text gives the epoch.
  for (const auto& k : cases) EXPECT_EQ(parse_store_time(k.text), k.expected) << k.text;
  const auto t = utc(2031, 7, 1, 23, 59, 59);
  // A whole-second instant survives format then parse.
  EXPECT_EQ(parse_store_time(format_store_time(t)), t);
}

TEST(Placeholders, AreStoredEmptyAndShownBack) {
  // Only an exact placeholder is stored empty: a leading space keeps it, and each helper knows
  // only its own placeholder.
  EXPECT_EQ(stored_title("无标题"), "");
  EXPECT_EQ(stored_name("无名氏"), "");
  EXPECT_EQ(stored_title(" 无标题"), " 无标题");
  EXPECT_EQ(stored_name("无标题"), "无标题");
  // An empty stored value shows as the placeholder again, and other text shows as it is.
  EXPECT_EQ(shown_title(""), "无标题");
  EXPECT_EQ(shown_name(""), "无名氏");
  EXPECT_EQ(shown_title("t"), "t");
}

}  // namespace
}  // namespace orvel::core::models::db
