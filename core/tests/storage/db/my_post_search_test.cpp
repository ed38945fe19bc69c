/*
 * Tests for searching the user's own posts. search_my_posts_in_store filters stored rows by post
 * number, cookie hash or content and then pages the matches; match_my_posts does the same over
 * rows held in memory. The fixture stores four rows with no cookies configured and reads back
 * local ids, the total match count and the normalised query, so each case checks order, count and
 * normalisation together.
 */
#include "core/src/storage/db/my_post_search.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/src/config/settings.h"
#include "core/tests/storage/db/store_fixture.h"

namespace orvel::core::storage::db {
namespace {

using models::db::MyPost;

// The largest limit or offset, used to check that paging neither overflows nor wraps.
constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();

class MyPostSearchTest : public testing::StoreTest {
 protected:
  // Rows 1 and 4 share a time, which is how the cases below observe the order of ties.
  void SetUp() override {
    StoreTest::SetUp();
    set_global_settings(AppConfig{});  // no cookies: the listing reconciles nothing
    add(12345, "AbC", "Hello 世界", "2024-01-01 10:00:00");  // local 1
    add(0, "me", "about 12345 things", "2024-01-02 10:00:00");  // local 2, a placeholder
    add(777, "x", "ΟΔΟΣ big", "2024-01-03 10:00:00");  // local 3
    add(888, "abc", "other", "2024-01-01 10:00:00");  // local 4, same time as local 1
  }

  void add(std::int32_t post_id, std::string_view hash, std::string_view content, std::string_view at) {
    add_my_post({post_id == 0 ? std::nullopt : std::optional<std::int32_t>(post_id), "reply", std::string(hash),
                 std::string(content), std::string(at), std::nullopt});
  }

  struct Got {
    std::vector<std::int32_t> local_ids;
    std::uint64_t total = 0;
    std::string lowered;
  };
  // A failed search is flagged and yields an empty Got, so the caller's comparisons fail as well.
  Got search(std::string_view query, MyPostMatch match, bool ascending = false, std::uint64_t limit = 30,
             std::uint64_t offset = 0) {
    auto page = search_my_posts_in_store(store(), query, match, ascending, limit, offset);
    EXPECT_TRUE(page) << page.error().chain_text();
    Got got;
    if (!page) return got;
    for (const auto& row : page->rows) got.local_ids.push_back(row.local_id);
    got.total = page->total;
    got.lowered = page->lowered_query;
    return got;
  }
};

// The three flags select number, hash and content, in that order; kAll, as the cases show,
// searches all three.
constexpr MyPostMatch kAll{};
constexpr MyPostMatch kNumbers{true, false, false};
constexpr MyPostMatch kHash{false, true, false};
constexpr MyPostMatch kContent{false, false, true};

TEST_F(MyPostSearchTest, matches_numbers_hashes_and_content_as_the_fields_allow) {
  struct Case {
    std::string_view query;
    MyPostMatch match;
    std::vector<std::int32_t> local_ids;  // newest first; equal times in listing order
  } cases[] = {
      {"12345", kNumbers, {1}},
      {"12345", kContent, {2}},
      {" 12345\u3000", kAll, {2, 1}},
      {"2", kNumbers, {2}},      // the local number
      {"0", kNumbers, {2}},      // an unset post number reads as 0
      {"ABC", kHash, {4, 1}},    // case ignored, whole hash only
      {"ab", kHash, {}},
      {"ab", kContent, {2}},     // "about"
      {"HELLO 世界", kContent, {1}},
      {"οδος", kContent, {3}},   // Greek capitals lower-case to the final sigma
      {"", kHash, {}},
      {"", kContent, {3, 2, 4, 1}},  // an empty query is in every content
      {"nothing", kAll, {}},
      {"'; DROP TABLE my_posts; --", kAll, {}},
      {"%", kContent, {}},       // no pattern characters: the text is matched as written
      {"_", kAll, {}},
  };
  // Numbers and hashes must equal the whole query, so "2" finds local 2 and not post 12345, while
  // content matches any substring. The query is trimmed, including the ideographic space, and
  // lower-cased first. total equals the rows found because the limit of 30 exceeds them.
  for (const auto& c : cases) {
    const auto got = search(c.query, c.match);
    EXPECT_EQ(got.local_ids, c.local_ids) << c.query;
    EXPECT_EQ(got.total, c.local_ids.size()) << c.query;
  }
  EXPECT_EQ(search(" HeLLo ", kAll).lowered, "hello");
  EXPECT_EQ(search("", kAll).total, 4u);  // the rows survived the hostile query
}

TEST_F(MyPostSearchTest, pages_in_either_time_order_with_any_limit_and_offset) {
  struct Case {
    bool ascending;
    std::uint64_t limit, offset;
    std::vector<std::int32_t> local_ids;
  } cases[] = {
      {false, 30, 0, {3, 2, 4, 1}},
      {true, 30, 0, {4, 1, 2, 3}},  // stable: equal times keep the listing's order
      {false, 2, 1, {2, 4}},
      {true, 1, 3, {3}},
      {false, 0, 0, {}},
      {false, 30, 4, {}},
      {false, 30, 40, {}},
      {false, kHuge, 1, {2, 4, 1}},
      {false, kHuge, kHuge, {}},
      {true, 2, kHuge - 1, {}},
  };
  // total stays 4, the unpaged count. An offset at or past it gives an empty page, and limit 2 at
  // offset kHuge - 1 stays empty rather than wrapping. Ascending order still puts 4 before 1, so
  // ties keep one order in both directions.
  for (const auto& c : cases) {
    const auto got = search("", kContent, c.ascending, c.limit, c.offset);
    EXPECT_EQ(got.local_ids, c.local_ids) << c.ascending << " " << c.limit << " " << c.offset;
    EXPECT_EQ(got.total, 4u);
  }
}

TEST(MatchMyPosts, reads_a_broken_query_as_replacement_characters) {
  MyPost row;
  row.local_id = 1;
  row.content = "a\uFFFDb";
  // The literal is split because \xFF followed by B would be read as one hex escape. The lone 0xFF
  // byte becomes U+FFFD, is lower-cased with the rest, and then matches the content's U+FFFD.
  const auto page = match_my_posts({row}, "A\xFF" "B", kContent, false, 10, 0);
  EXPECT_EQ(page.total, 1u);
  EXPECT_EQ(page.lowered_query, "a\uFFFDb");
}

}  // namespace
}  // namespace orvel::core::storage::db
