/*
 * Tests the segment manager's two registers: committed segments passed to its constructor, and
 * uncommitted ones added through add_segment. The tests check which id sets start_merge accepts,
 * which register end_merge puts a merge's output in, how committed metas drop segments with no
 * live documents, and how snapshot and restore bring both registers back. Every meta is tracked
 * through one shared inventory, and every cursor comes from one shared delete queue. The ids
 * differ only in their first byte.
 */
#include "search/src/indexer/segment_manager.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/testing/log_capture.h"

namespace sorvik {
namespace {

class SegmentManagerTest : public ::testing::Test {
 protected:
  // Tracks a meta whose id has n in its first byte and zeros elsewhere, so meta(1) and id(1) name
  // the same segment; max_doc defaults to 10 and there are no deletes.
  SegmentMeta meta(std::uint8_t n, std::uint32_t max_doc = 10, std::optional<DeleteMeta> deletes = std::nullopt) {
    SegmentId::Bytes bytes{};
    bytes[0] = n;
    return inventory_.track(InnerSegmentMeta{SegmentId(bytes), max_doc, deletes});
  }
  // Wraps a meta as an entry holding a new cursor on the fixture's shared delete queue.
  SegmentEntry entry(const SegmentMeta& m) { return SegmentEntry{m, std::nullopt, queue_.new_cursor()}; }
  // Sorting the first id bytes makes comparisons independent of the order in which the manager
  // lists its entries.
  static std::vector<std::uint8_t> ids(const std::vector<SegmentMeta>& metas) {
    std::vector<std::uint8_t> out;
    for (const auto& m : metas) out.push_back(m->segment_id.bytes()[0]);
    std::sort(out.begin(), out.end());
    return out;
  }
  static SegmentId id(std::uint8_t n) {
    SegmentId::Bytes bytes{};
    bytes[0] = n;
    return SegmentId(bytes);
  }

  SegmentMetaInventory inventory_;
  DeleteQueue queue_;
};

TEST_F(SegmentManagerTest, start_merge_needs_every_id_in_one_register) {
  SegmentManager manager({meta(1), meta(2)}, queue_.new_cursor());
  manager.add_segment(entry(meta(3)));
  manager.add_segment(entry(meta(4)));
  const std::string refused = "Merge operation sent for segments that are not all uncommitted or committed.";
  struct Case {
    std::vector<SegmentId> ids;
    std::vector<std::uint8_t> expected;  // empty with refused
    bool ok;
  };
  // An empty list is accepted and yields no entries. Ids all in one register come back in the
  // order asked, so 2, 1 gives 2, 1. A mix of registers, or an id that no register holds, is
  // refused with the same text.
  const std::vector<Case> cases = {
      {{}, {}, true},
      {{id(2), id(1)}, {2, 1}, true},
      {{id(4), id(3)}, {4, 3}, true},
      {{id(1), id(3)}, {}, false},  // split between the registers
      {{id(1), id(9)}, {}, false},  // unknown id
  };
  for (const auto& c : cases) {
    auto got = manager.start_merge(c.ids);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(*got.error().text_payload(), refused);
      continue;
    }
    std::vector<std::uint8_t> got_ids;
    for (const auto& e : *got) got_ids.push_back(e.segment_id().bytes()[0]);
    EXPECT_EQ(got_ids, c.expected);
  }
  // Starting merges removes nothing: all four segments are still in the manager.
  EXPECT_EQ(manager.all_entries().size(), 4u);
}

TEST_F(SegmentManagerTest, end_merge_replaces_inputs_in_their_register) {
  SegmentManager manager({meta(1), meta(2)}, queue_.new_cursor());
  manager.add_segment(entry(meta(3)));
  manager.add_segment(entry(meta(4)));
  const SegmentMeta output = meta(5);
  // end_merge answers the register of its inputs. Segments 1 and 2 were committed, so output 5
  // joins the committed register; with no output, the uncommitted inputs 3 and 4 simply leave.
  ASSERT_EQ(manager.end_merge({id(1), id(2)}, entry(output)), SegmentsStatus::Committed);
  ASSERT_EQ(manager.end_merge({id(3), id(4)}, std::nullopt), SegmentsStatus::Uncommitted);
  const auto mergeable = manager.mergeable_entries({});
  EXPECT_EQ(ids(mergeable.committed), std::vector<std::uint8_t>{5});
  EXPECT_TRUE(mergeable.uncommitted.empty());
}

// What a rollback leaves a merge that was running: its inputs are gone.
TEST_F(SegmentManagerTest, end_merge_of_segments_no_register_holds_is_refused_and_logged) {
  orvel::base::testing::CapturedLog log("warn");
  SegmentManager manager({}, queue_.new_cursor());
  auto got = manager.end_merge({id(1), id(2)}, entry(meta(5)));
  ASSERT_FALSE(got);
  EXPECT_EQ(*got.error().text_payload(),
            "The segments that were merged could not be found in the SegmentManager. This is not necessarily a bug, "
            "and can happen after a rollback for instance.");
  // The log line is JSON: the quotes of the ids come escaped.
  EXPECT_EQ(log.count(R"(segment_ids: [Seg(\"01000000\"), Seg(\"02000000\")], committed_ids: [], uncommitted_ids [])"),
            1u);
  EXPECT_EQ(log.with_message("couldn't find segment in SegmentManager").size(), 1u);
  EXPECT_TRUE(manager.all_entries().empty());
}

TEST_F(SegmentManagerTest, committed_metas_drop_segments_without_live_documents) {
  // Segment 1 has max_doc 0 and segment 2 has all 5 of its documents deleted, so both drop.
  // Segment 3 keeps one of its five documents and segment 4 keeps its one.
  SegmentManager manager({meta(1, 0), meta(2, 5, DeleteMeta{5, 3}), meta(3, 5, DeleteMeta{4, 3}), meta(4, 1)},
                         queue_.new_cursor());
  EXPECT_EQ(ids(manager.committed_segment_metas()), (std::vector<std::uint8_t>{3, 4}));
  // The dropped segments leave the manager's entries as well, not only the answer.
  EXPECT_EQ(manager.all_entries().size(), 2u);
}

TEST_F(SegmentManagerTest, add_segment_replaces_an_uncommitted_entry_of_the_same_id) {
  SegmentManager manager({}, queue_.new_cursor());
  // A second add of id 1 overwrites the first instead of adding a duplicate: the one entry left
  // has the later max_doc, 20.
  manager.add_segment(entry(meta(1, 10)));
  manager.add_segment(entry(meta(1, 20)));
  const auto all = manager.all_entries();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].meta->max_doc, 20u);
}

TEST_F(SegmentManagerTest, restore_puts_back_both_registers) {
  SegmentManager manager({meta(1)}, queue_.new_cursor());
  manager.add_segment(entry(meta(2)));
  // The snapshot holds 1 as committed and 2 as uncommitted.
  auto before = manager.snapshot();
  // Moves every entry into the committed register, so the restore has something to undo.
  manager.replace_committed(manager.all_entries());
  EXPECT_EQ(ids(manager.mergeable_entries({}).committed), (std::vector<std::uint8_t>{1, 2}));
  manager.restore(std::move(before));
  const auto mergeable = manager.mergeable_entries({});
  EXPECT_EQ(ids(mergeable.committed), std::vector<std::uint8_t>{1});
  EXPECT_EQ(ids(mergeable.uncommitted), std::vector<std::uint8_t>{2});
  // mergeable_entries leaves out the ids it is given, so excluding 2 empties the uncommitted list.
  EXPECT_EQ(ids(manager.mergeable_entries({id(2)}).uncommitted), std::vector<std::uint8_t>{});
}

}  // namespace
}  // namespace sorvik
