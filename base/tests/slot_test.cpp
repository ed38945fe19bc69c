#include "base/slot.h"

#include <gtest/gtest.h>

#include <string>

#include "base/tests/slot_stress.h"

namespace orvel::base {
namespace {

TEST(Slot, SnapshotSurvivesReplacement) {
  Slot<std::string> slot(std::make_shared<const std::string>("first"));
  auto before = slot.load();
  slot.store(std::make_shared<const std::string>("second"));
  EXPECT_EQ(*before, "first");
  EXPECT_EQ(*slot.load(), "second");
  auto old = slot.exchange(nullptr);
  EXPECT_EQ(*old, "second");
  EXPECT_EQ(slot.load(), nullptr);
}

// The same run, alone, is built under ThreadSanitizer too (slot_tsan_main.cpp),
// which reports a slot that is not atomic on the first overlap; here the
// address sanitizer and the value checks catch what a tear leaves behind.
TEST(Slot, ConcurrentReadersSeeWholeValues) { EXPECT_EQ(testing::run_slot_stress(4, 20000), ""); }

}  // namespace
}  // namespace orvel::base
