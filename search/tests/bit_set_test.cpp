/*
 * Tests BitSet's word layout, its bit updates, the masking of bits past max_value and its
 * intersection. Tests BitSetCursor's walking and seeking with table-driven cases. Random sparse
 * sets are checked against their sorted member list.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "search/common/bit_set.h"
#include "search/src/query/bit_set_cursor.h"

namespace sorvik {
namespace {

BitSet set_of(std::uint32_t max_value, const std::vector<std::uint32_t>& members) {
  BitSet set(max_value);
  for (const std::uint32_t d : members) set.insert(d);
  return set;
}

// Collects from the current document until TERMINATED, so it expects a fresh cursor to stand on
// its first member.
std::vector<DocId> walk(BitSetCursor& cursor) {
  std::vector<DocId> out;
  for (DocId d = cursor.doc(); d != TERMINATED; d = cursor.advance()) out.push_back(d);
  return out;
}

TEST(BitSet, insert_and_remove_answer_whether_the_bit_changed) {
  BitSet set(100);
  // Each word holds 64 bits: 100 needs 2 words, 64 exactly 1, and 65 spills into a second.
  EXPECT_EQ(set.words().size(), 2u);
  EXPECT_EQ(BitSet(0).words().size(), 0u);
  EXPECT_EQ(BitSet(64).words().size(), 1u);
  EXPECT_EQ(BitSet(65).words().size(), 2u);

  struct Step {
    bool insert;
    std::uint32_t doc;
    bool answer;
    std::uint64_t len;
  };
  // Each step expects the call to answer whether the bit changed and len to follow; removing 6,
  // never inserted, answers false and leaves 3.
  const Step steps[] = {
      {true, 5, true, 1},  {true, 5, false, 1},  {true, 99, true, 2},  {true, 64, true, 3},
      {false, 6, false, 3}, {false, 5, true, 2}, {false, 5, false, 2}, {true, 0, true, 3},
      {true, 63, true, 4}, {false, 99, true, 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << (s.insert ? "insert " : "remove ") << s.doc);
    EXPECT_EQ(s.insert ? set.insert(s.doc) : set.remove(s.doc), s.answer);
    // After an insert the document is present and after a remove absent, whatever the call
    // answered.
    EXPECT_EQ(set.contains(s.doc), s.insert);
    EXPECT_EQ(set.len(), s.len);
  }
  EXPECT_EQ(set.members(), (std::vector<std::uint32_t>{0, 63, 64}));
  EXPECT_FALSE(set.contains(100));
  // TERMINATED lies past max_value and reads as absent.
  EXPECT_FALSE(set.contains(TERMINATED));
}

TEST(BitSet, full_and_from_words_keep_nothing_at_or_past_max_value) {
  EXPECT_EQ(BitSet::full(70).len(), 70u);
  EXPECT_FALSE(BitSet::full(70).contains(70));
  EXPECT_EQ(BitSet::full(0).len(), 0u);
  EXPECT_EQ(BitSet::full(128).len(), 128u);
  // max_value 3 keeps one word and only its bits 0..2: 0b11111 is cut to 0b111 and the two extra
  // words are dropped.
  const BitSet masked = BitSet::from_words(3, {0b11111, 7, 7});
  EXPECT_EQ(masked.members(), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(masked.words().size(), 1u);
  EXPECT_EQ(masked, set_of(3, {0, 1, 2}));
}

TEST(BitSet, intersection_runs_over_the_smaller_word_count) {
  struct Case {
    const char* name;
    BitSet a, b;
    std::vector<std::uint32_t> expected;
  };
  // Every case expects a's max_value to stay the same; where b is shorter, a's words past b's
  // count end up empty.
  const std::vector<Case> cases = {
      {"equal sizes", set_of(130, {1, 64, 100, 129}), set_of(130, {1, 100, 128}), {1, 100}},
      {"other shorter: the words past it are cleared", set_of(300, {3, 70, 200, 299}), set_of(80, {3, 70, 79}),
       {3, 70}},
      {"other longer: only this set's words", set_of(80, {3, 70, 79}), set_of(300, {3, 79, 200, 299}), {3, 79}},
      {"other without words", set_of(10, {1, 2}), BitSet(0), {}},
      {"disjoint", set_of(64, {1, 3}), set_of(64, {2, 4}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BitSet a = c.a;
    a.intersect_update(c.b);
    EXPECT_EQ(a.members(), c.expected);
    EXPECT_EQ(a.len(), c.expected.size());
    EXPECT_EQ(a.max_value(), c.a.max_value());
  }
}

TEST(BitSetCursor, walks_and_seeks_the_members) {
  // Members across a word border and a skipped word.
  BitSetCursor cursor(set_of(201, {0, 63, 64, 200}));
  // size_hint is the member count, 4, and stays 4 after the walk ends.
  EXPECT_EQ(cursor.size_hint(), 4u);
  EXPECT_EQ(walk(cursor), (std::vector<DocId>{0, 63, 64, 200}));
  EXPECT_EQ(cursor.advance(), TERMINATED);
  EXPECT_EQ(cursor.size_hint(), 4u);  // the stored length, whatever was passed
  EXPECT_EQ(cursor.cost(), 4u);

  struct Seek {
    const char* name;
    std::vector<DocId> seeks;  // from a fresh cursor, in order
    std::vector<DocId> landed;
  };
  // Each case starts a fresh cursor on members 0, 63, 64 and 200; a target at or below the current
  // document leaves the cursor where it is, as the 10 after 63 shows.
  const Seek seeks[] = {
      {"into an empty rest of word 1", {65}, {200}},
      {"onto a member of a later word", {64}, {64}},
      {"within the current word", {1}, {63}},
      {"at or below the current document", {0, 63, 10}, {0, 63, 63}},
      {"at max_value and beyond", {201}, {TERMINATED}},
      {"far past the end", {TERMINATED}, {TERMINATED}},
      {"the last member, then past it", {200, 201}, {200, TERMINATED}},
  };
  for (const Seek& s : seeks) {
    SCOPED_TRACE(s.name);
    BitSetCursor c(set_of(201, {0, 63, 64, 200}));
    std::vector<DocId> landed;
    for (const DocId target : s.seeks) landed.push_back(c.seek(target));
    EXPECT_EQ(landed, s.landed);
  }
}

TEST(BitSetCursor, empty_full_and_sparse_sets) {
  BitSetCursor none(BitSet(100));
  EXPECT_EQ(none.doc(), TERMINATED);
  EXPECT_EQ(none.count_including_deleted(), 0u);
  std::array<DocId, kCursorBufferLen> buffer{};
  // An empty set fills no entries.
  EXPECT_EQ(none.fill_buffer(buffer), 0u);
  BitSetCursor nothing(BitSet(0));
  EXPECT_EQ(nothing.doc(), TERMINATED);
  EXPECT_EQ(nothing.seek(0), TERMINATED);

  // full(130) spans three words, the last only partly set.
  BitSetCursor full(BitSet::full(130));
  std::vector<DocId> all(130);
  for (DocId d = 0; d < 130; ++d) all[d] = d;
  EXPECT_EQ(walk(full), all);

  // Sparse random sets against the plain list, seeking at random.
  std::mt19937 rng(11);
  for (int round = 0; round < 50; ++round) {
    const std::uint32_t max_value = 1 + rng() % 2000;
    BitSet set(max_value);
    for (std::uint32_t i = rng() % 40; i > 0; --i) set.insert(rng() % max_value);
    const std::vector<std::uint32_t> members = set.members();
    BitSetCursor cursor(set);
    std::size_t at = 0;
    while (cursor.doc() != TERMINATED) {
      ASSERT_EQ(cursor.doc(), members[at]);
      // Targets jump 1 to 300 past the current document, so some fall between members and some
      // past the last.
      const DocId target = cursor.doc() + 1 + rng() % 300;
      while (at < members.size() && members[at] < target) ++at;
      // The model's first member at or after the target is the answer seek must give, or
      // TERMINATED when none is left.
      const DocId want = at < members.size() ? members[at] : TERMINATED;
      ASSERT_EQ(cursor.seek(target), want) << "target " << target;
    }
  }
}

}  // namespace
}  // namespace sorvik
