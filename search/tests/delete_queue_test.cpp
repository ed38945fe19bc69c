/*
 * Unit tests for DeleteQueue and its cursors. A cursor reads operations in push order, and a
 * cursor at the end sees later pushes. Operations wait until a cursor asks for them and are then
 * published as one block that other cursors share. A cursor made after a publish starts past it.
 * skip_to rests on the first opstamp at or above a target, and a long chain of blocks can be
 * released. The last test runs the shared multi-threaded stress check.
 */
#include "search/src/indexer/delete_queue.h"

#include <gtest/gtest.h>

#include <vector>

#include "search/tests/delete_queue_stress.h"

namespace sorvik {
namespace {

DeleteOperation op(Opstamp stamp) { return {stamp, nullptr}; }

// Reads every visible operation. advance must report true after each one it steps past, and the
// loop stops when get returns null.
std::vector<Opstamp> drain(DeleteCursor& cursor) {
  std::vector<Opstamp> out;
  while (const DeleteOperation* o = cursor.get()) {
    out.push_back(o->opstamp);
    EXPECT_TRUE(cursor.advance());
  }
  return out;
}

TEST(DeleteQueue, a_cursor_at_the_end_sees_later_pushes) {
  DeleteQueue queue;
  auto cursor = queue.new_cursor();
  EXPECT_EQ(cursor.get(), nullptr);
  // At the end, advance reports false and moves nothing.
  EXPECT_FALSE(cursor.advance());
  queue.push(op(7));
  ASSERT_NE(cursor.get(), nullptr);
  EXPECT_EQ(cursor.get()->opstamp, 7u);
  EXPECT_TRUE(cursor.advance());
  EXPECT_EQ(cursor.get(), nullptr);
  queue.push(op(8));
  EXPECT_EQ(drain(cursor), std::vector<Opstamp>{8});
}

TEST(DeleteQueue, cursors_share_one_published_block) {
  DeleteQueue queue;
  auto a = queue.new_cursor();
  auto b = queue.new_cursor();
  for (Opstamp s : {1, 2, 3}) queue.push(op(s));
  const DeleteOperation* from_a = a.get();
  const DeleteOperation* from_b = b.get();
  ASSERT_NE(from_a, nullptr);
  EXPECT_EQ(from_a, from_b);  // the flush happened once; b follows a's block
  EXPECT_EQ(drain(a), (std::vector<Opstamp>{1, 2, 3}));
  EXPECT_EQ(drain(b), (std::vector<Opstamp>{1, 2, 3}));
}

TEST(DeleteQueue, new_cursors_see_waiting_operations_but_not_published_ones) {
  DeleteQueue queue;
  queue.push(op(1));
  queue.push(op(2));
  auto early = queue.new_cursor();  // nothing published yet
  auto consumer = queue.new_cursor();
  EXPECT_EQ(drain(consumer), (std::vector<Opstamp>{1, 2}));
  auto late = queue.new_cursor();  // after the block of 1 and 2
  EXPECT_EQ(late.get(), nullptr);
  // early was made before the publish, so it still reads that block; late starts after it and sees
  // only 3.
  EXPECT_EQ(drain(early), (std::vector<Opstamp>{1, 2}));
  queue.push(op(3));
  EXPECT_EQ(drain(late), std::vector<Opstamp>{3});
  EXPECT_EQ(drain(early), std::vector<Opstamp>{3});
}

TEST(DeleteQueue, skip_to_rests_on_the_first_operation_at_or_above) {
  struct Case {
    Opstamp target;
    std::optional<Opstamp> rests_on;
  };
  // Opstamps 2, 4 and 6 are pushed. A target between two of them, such as 3, rests on the next
  // one, 4, and one above 6 leaves the cursor at the end.
  const Case cases[] = {{0, 2}, {2, 2}, {3, 4}, {4, 4}, {6, 6}, {7, std::nullopt}, {100, std::nullopt}};
  for (const auto& c : cases) {
    DeleteQueue queue;
    auto cursor = queue.new_cursor();
    for (Opstamp s : {2, 4, 6}) queue.push(op(s));
    cursor.skip_to(c.target);
    const DeleteOperation* at = cursor.get();
    EXPECT_EQ(at ? std::optional<Opstamp>(at->opstamp) : std::nullopt, c.rests_on) << c.target;
  }
}

TEST(DeleteQueue, a_long_run_of_blocks_is_released_without_deep_recursion) {
  DeleteQueue queue;
  auto behind = queue.new_cursor();  // holds the first block, and so every later one
  auto reader = queue.new_cursor();
  for (Opstamp s = 0; s < 200'000; ++s) {
    queue.push(op(s));
    ASSERT_NE(reader.get(), nullptr);  // one block per operation
    reader.advance();
  }
  ASSERT_NE(behind.get(), nullptr);
  EXPECT_EQ(behind.get()->opstamp, 0u);
  // Dropping both cursors now frees the whole run.
}

TEST(DeleteQueue, concurrent_consumers_see_every_operation_exactly_once) {
  // Four producers of 3000 operations each, read by six consumers; an empty string means no fault
  // was found.
  EXPECT_EQ(testing::run_delete_queue_stress(4, 3000, 6), "");
}

}  // namespace
}  // namespace sorvik
