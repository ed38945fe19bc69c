/*
 * Tests how queued deletions reach a segment's alive bitset and its files. A fixture writes small
 * segments of "doc i" bodies into a temporary index and shares one DeleteQueue. A cursor taken
 * from that queue sees deletions pushed after it was made. `apply_deletes_to_new_segment` filters
 * deletions by the opstamps of the segment's documents. `advance_deletes` brings a SegmentEntry up
 * to a target opstamp, writes a `<uuid>.<target>.del` file and updates its DeleteMeta. A failure
 * must leave the entry unchanged.
 */
#include "search/src/indexer/segment_deletes.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "search/src/index/alive_bitset.h"
#include "search/src/index/segment_reader.h"
#include "search/tests/indexer_fixture.h"
#include "search/tests/segment_fixture.h"

namespace sorvik {
namespace {

using testing::FixedDocsWeight;

class SegmentDeletesTest : public ::testing::Test {
 protected:
  SegmentDeletesTest() : index_(testing::create_body_and_count_index(tmp_)) {}

  // Writes one document per requested count, bodied "doc 0", "doc 1" and so on, so segment(3)
  // holds documents 0..2.
  Segment segment(std::size_t docs) {
    std::vector<std::string> bodies;
    for (std::size_t i = 0; i < docs; ++i) bodies.push_back("doc " + std::to_string(i));
    auto written = testing::write_segment(index_, bodies);
    EXPECT_TRUE(written) << written.error();
    return *written;
  }
  // Builds an entry with no in-memory bitset, so any deletions come only from the cursor.
  SegmentEntry entry(const Segment& s, DeleteCursor cursor) { return SegmentEntry{s.meta(), std::nullopt, cursor}; }
  bool file_exists(const std::string& name) const { return std::filesystem::exists(tmp_.path() / name); }
  // Reopens the segment from the entry's meta, so the result reflects what was written to disk,
  // not a bitset held in memory.
  std::vector<DocId> alive_in(const SegmentEntry& e) {
    auto reader = SegmentReader::open(Segment(index_, e.meta));
    EXPECT_TRUE(reader);
    std::vector<DocId> out;
    for (DocId d = 0; d < reader->max_doc(); ++d) {
      if (!reader->is_deleted(d)) out.push_back(d);
    }
    return out;
  }

  testing::TempDir tmp_;
  Index index_;
  DeleteQueue queue_;
};

// The body is a 4-byte document count followed by whole 8-byte little-endian words. One document
// still takes one word (12 bytes), and 65 documents take two (20 bytes).
TEST(WriteAliveBitset, body_is_the_bit_count_then_whole_words) {
  struct Case {
    std::uint32_t max_doc;
    std::vector<DocId> deleted;
    std::size_t size;
    std::uint64_t last_word;
  };
  const std::vector<Case> cases = {
      {1, {0}, 4 + 8, 0},
      {64, {}, 4 + 8, ~std::uint64_t{0}},
      {65, {}, 4 + 16, 1},  // only the lowest bit of the second word can be set
      {65, {64}, 4 + 16, 0},
  };
  for (const auto& c : cases) {
    BitSet alive = BitSet::full(c.max_doc);
    for (DocId d : c.deleted) alive.remove(d);
    auto state = std::make_shared<testing::VecWriter::State>();
    WriteHandle writer(std::make_unique<testing::VecWriter>(state));
    ASSERT_TRUE(write_alive_bitset(alive, writer));
    const auto& bytes = state->bytes;
    ASSERT_EQ(bytes.size(), c.size);
    // Only the low 16 bits of the count are compared, read little-endian from the first two bytes.
    EXPECT_EQ(bytes[0] | bytes[1] << 8, static_cast<int>(c.max_doc & 0xFFFF));
    std::uint64_t last = 0;
    // Rebuilds the final word from the last eight bytes, least significant byte first.
    for (int i = 7; i >= 0; --i) last = last << 8 | bytes[bytes.size() - 8 + i];
    EXPECT_EQ(last, c.last_word) << c.max_doc;
  }
}

TEST_F(SegmentDeletesTest, a_new_segment_only_loses_documents_added_before_the_deletion) {
  // The documents are stamped 1, 2 and 5. The deletion at opstamp 3 names all three, but only
  // documents stamped before it (0 and 1) lose out, so 2 is the one alive member.
  const Segment s = segment(3);
  DeleteCursor cursor = queue_.new_cursor();
  queue_.push({3, FixedDocsWeight::of({0, 1, 2})});
  queue_.push({6, FixedDocsWeight::of({0})});  // after every document: left for the commit
  const std::vector<Opstamp> opstamps = {1, 2, 5};
  auto alive = apply_deletes_to_new_segment(s, cursor, opstamps);
  ASSERT_TRUE(alive) << alive.error().display();
  ASSERT_TRUE(alive->has_value());
  EXPECT_EQ((*alive)->members(), std::vector<DocId>{2});
  ASSERT_NE(cursor.get(), nullptr);
  // The cursor stops on the still-pending deletion at 6 instead of passing it.
  EXPECT_EQ(cursor.get()->opstamp, 6u);
}

TEST_F(SegmentDeletesTest, a_new_segment_untouched_by_deletions_gets_no_bitset) {
  const Segment s = segment(2);
  DeleteCursor cursor = queue_.new_cursor();
  const std::vector<Opstamp> opstamps = {4, 5};
  // With nothing queued there is no bitset. A queued deletion that matches no document also gives
  // none, and it consumes the cursor, which then reads null.
  auto none_pending = apply_deletes_to_new_segment(s, cursor, opstamps);
  ASSERT_TRUE(none_pending);
  EXPECT_FALSE(none_pending->has_value());
  queue_.push({3, FixedDocsWeight::of({})});
  auto nothing_matched = apply_deletes_to_new_segment(s, cursor, opstamps);
  ASSERT_TRUE(nothing_matched);
  EXPECT_FALSE(nothing_matched->has_value());
  EXPECT_EQ(cursor.get(), nullptr);
}

TEST_F(SegmentDeletesTest, advancing_writes_one_deletes_file_per_opstamp_that_removes_documents) {
  const Segment s = segment(4);
  SegmentEntry e = entry(s, queue_.new_cursor());
  const std::string id = s.id().uuid_string();

  queue_.push({10, FixedDocsWeight::of({1})});
  // The file is named for the target 11, not for the deletion's own opstamp 10; DeleteMeta records
  // one deleted document at opstamp 11.
  ASSERT_TRUE(advance_deletes(index_, e, 11));
  ASSERT_TRUE(e.meta->deletes);
  EXPECT_EQ(*e.meta->deletes, (DeleteMeta{1, 11}));
  EXPECT_TRUE(file_exists(id + ".11.del"));

  // The same target again: nothing to do.
  ASSERT_TRUE(advance_deletes(index_, e, 11));
  EXPECT_EQ(e.meta->deletes->opstamp, 11u);

  // Only an already deleted document: the cursor moves, no new file.
  queue_.push({12, FixedDocsWeight::of({1})});
  ASSERT_TRUE(advance_deletes(index_, e, 13));
  EXPECT_EQ(*e.meta->deletes, (DeleteMeta{1, 11}));
  EXPECT_EQ(e.delete_cursor.get(), nullptr);
  EXPECT_FALSE(file_exists(id + ".13.del"));

  // More documents: a second file beside the first.
  queue_.push({14, FixedDocsWeight::of({0, 3})});
  ASSERT_TRUE(advance_deletes(index_, e, 15));
  // Deleting 0 and 3 brings the count to 3. The file for 11 stays beside the new one for 15, and
  // only document 2 survives all three deletions.
  EXPECT_EQ(*e.meta->deletes, (DeleteMeta{3, 15}));
  EXPECT_TRUE(file_exists(id + ".11.del"));
  EXPECT_TRUE(file_exists(id + ".15.del"));
  EXPECT_EQ(alive_in(e), std::vector<DocId>{2});
}

TEST_F(SegmentDeletesTest, advancing_persists_the_bitset_a_worker_computed) {
  // The queue holds nothing here, yet the in-memory bitset with document 0 removed is still
  // written out and recorded as one deletion at 7.
  const Segment s = segment(3);
  BitSet in_memory = BitSet::full(3);
  in_memory.remove(0);
  SegmentEntry e{s.meta(), in_memory, queue_.new_cursor()};
  ASSERT_TRUE(advance_deletes(index_, e, 7));
  ASSERT_TRUE(e.meta->deletes);
  EXPECT_EQ(*e.meta->deletes, (DeleteMeta{1, 7}));
  EXPECT_EQ(alive_in(e), (std::vector<DocId>{1, 2}));
}

TEST_F(SegmentDeletesTest, a_failed_deletion_leaves_the_entry_as_it_was) {
  const Segment s = segment(3);
  SegmentEntry e = entry(s, queue_.new_cursor());
  queue_.push({5, FixedDocsWeight::of({2})});
  // The deletion at 6 uses a weight that fails, so the whole advance to 10 fails, even though the
  // deletion at 5 could have been applied.
  queue_.push({6, std::make_shared<testing::DamagedWeight>()});
  auto failed = advance_deletes(index_, e, 10);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), EngineError::Kind::DataCorruption);
  EXPECT_FALSE(e.meta->deletes);
  // The cursor did not move past the deletion that succeeded: retried, it
  // is applied, not lost.
  ASSERT_NE(e.delete_cursor.get(), nullptr);
  EXPECT_EQ(e.delete_cursor.get()->opstamp, 5u);
  // Advancing only to 5 applies the pending deletion of document 2 without reaching the damaged
  // one at 6.
  ASSERT_TRUE(advance_deletes(index_, e, 5));
  EXPECT_EQ(alive_in(e), (std::vector<DocId>{0, 1}));
}

}  // namespace
}  // namespace sorvik
