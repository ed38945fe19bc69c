/*
 * Checks count_term_set_matches, which counts the live documents of a searcher that hold any of a
 * list of terms, and explain_term_set_match, which judges one document address against such a
 * list. A document matching several terms counts once, and deleted documents are not counted. A
 * field that is not indexed fails the whole count with a schema error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "search/src/query/term_set.h"
#include "search/src/reader/index_reader.h"
#include "search/tests/segment_fixture.h"

namespace sorvik {
namespace {

using testing::commit;
using testing::kBody;
using testing::kCount;
using testing::TempDir;
using testing::write_deletes;
using testing::write_segment;

using TermSetFixture = testing::SegmentsFixture;

TEST(TermSetCount, adds_the_live_matches_of_every_segment) {
  TermSetFixture f;
  // A searcher with no segments counts zero.
  EXPECT_EQ(*count_term_set_matches(std::vector<Term>{Term::for_str(kBody, "a")}, *f.searcher_of({})), 0u);

  const SegmentMeta first = f.segment({"a b", "c", "b d", "e"});
  const SegmentMeta second = f.segment({"d", "x", "a a"});
  // Document 2 of the first segment ("b d") is deleted.
  const auto alive = read_alive_bitset(std::vector<std::uint8_t>{4, 0, 0, 0, 0b1011, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(alive) << alive.error();
  auto with_deletes = write_deletes(f.index, first, *alive, 1);
  ASSERT_TRUE(with_deletes) << with_deletes.error();
  // The first segment is replaced by its copy carrying the deletes.
  const auto searcher = f.searcher_of({*with_deletes, second});

  struct Case {
    const char* name;
    std::vector<Term> terms;
    std::uint64_t expected;
  };
  // "d" is in the deleted "b d" and in the second segment's "d", giving 1. "a" or "b" hits "a b"
  // and "a a" once each, since "b d" is deleted. All six words cover the seven documents minus the
  // deleted one.
  const std::vector<Case> cases = {
      {"none", {}, 0},
      {"one term in both segments", {Term::for_str(kBody, "a")}, 2},
      {"a deleted match is not counted", {Term::for_str(kBody, "d")}, 1},
      {"a document matching twice counts once", {Term::for_str(kBody, "a"), Term::for_str(kBody, "b")}, 2},
      {"absent terms", {Term::for_str(kBody, "zz"), Term::for_str(kBody, "")}, 0},
      {"every word", {Term::for_str(kBody, "a"), Term::for_str(kBody, "b"), Term::for_str(kBody, "c"),
                      Term::for_str(kBody, "d"), Term::for_str(kBody, "e"), Term::for_str(kBody, "x")}, 6},
  };
  for (const Case& c : cases) {
    auto count = count_term_set_matches(c.terms, *searcher);
    ASSERT_TRUE(count) << c.name << ": " << count.error().display();
    EXPECT_EQ(*count, c.expected) << c.name;
  }
}

TEST(TermSetExplain, explains_matches_of_the_asked_segment_only) {
  TermSetFixture f;
  const auto searcher = f.searcher_of({f.segment({"a", "b"}), f.segment({"b", "c a"})});
  const std::vector<Term> terms = {Term::for_str(kBody, "a")};
  struct Case {
    DocAddress address;
    bool matches;
  };
  // A match in segment 0 says nothing about segment 1: 1/0 ("b") is refused although 0/0 matches.
  // 1/7 lies past the second segment's two documents and is refused like any non-match.
  for (const Case c : {Case{{0, 0}, true}, Case{{0, 1}, false}, Case{{1, 0}, false}, Case{{1, 1}, true},
                       Case{{1, 7}, false}}) {
    auto explanation = explain_term_set_match(terms, *searcher, c.address);
    const std::string where = std::to_string(c.address.segment_ord) + "/" + std::to_string(c.address.doc_id);
    if (c.matches) {
      ASSERT_TRUE(explanation) << where << ": " << explanation.error().display();
      EXPECT_EQ(explanation->description, "BooleanQuery with no scoring");
      EXPECT_EQ(explanation->value, 1.0F);
      // An unscored match carries no details.
      EXPECT_FALSE(explanation->details);
    } else {
      ASSERT_FALSE(explanation) << where;
      EXPECT_EQ(explanation.error().kind(), EngineError::Kind::InvalidArgument);
      EXPECT_EQ(*explanation.error().text_payload(),
                "Document #(" + std::to_string(c.address.doc_id) + ") does not match");
    }
  }
  // No field at all: nothing matches.
  EXPECT_FALSE(explain_term_set_match({}, *searcher, {0, 0}));
}

TEST(TermSetCount, a_field_that_is_not_indexed_fails_the_count) {
  TermSetFixture f;
  const auto searcher = f.searcher_of({f.segment({"a"})});
  // One term is valid, yet the non-indexed kCount term fails the whole count rather than being
  // skipped.
  auto count = count_term_set_matches(std::vector<Term>{Term::for_str(kBody, "a"), Term::for_u64(kCount, 3)}, *searcher);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().display(), "Schema error: 'Field \"count\" is not indexed.'");
}

}  // namespace
}  // namespace sorvik
