/*
 * Checks that each cursor and scorer under test keeps the shared cursor contract. Each test hands
 * a factory lambda and the expected documents to expect_cursor_conformance or
 * expect_scorer_conformance, which can build as many fresh cursors as it needs. write_term writes
 * the lists from doc_lists, which straddle block edges, into an in-memory field. The field is then
 * reopened and wrapped as SegmentPostings or TermScorer. Other cases reach a TermScorer through a
 * TermQuery weight, or use the all, empty, bit-set and list cursors directly. The last test halves
 * a term's postings range and expects every walk to fail.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "search/src/query/all_scorer.h"
#include "search/src/query/bit_set_cursor.h"
#include "search/src/query/empty_scorer.h"
#include "search/src/query/term_query.h"
#include "search/src/query/term_scorer.h"
#include "search/src/query/weight.h"
#include "search/tests/cursor_conformance.h"
#include "search/tests/list_scorer.h"
#include "search/tests/postings_fixture.h"
#include "search/tests/segment_fixture.h"

namespace sorvik {
namespace {

using testing::expect_cursor_conformance;
using testing::expect_scorer_conformance;
using testing::Posting;
using testing::TermPostings;

// Document lists that cross the edges of the postings format: a lone
// document, exactly one full block, a block and a tail, gaps, several
// blocks with skip data.
struct DocList {
  const char* name;
  std::vector<DocId> docs;
};

// Each list is strictly increasing and non-empty, since write_term reads back() to size the
// segment.
std::vector<DocList> doc_lists() {
  std::vector<DocList> lists;
  lists.push_back({"one document", {7}});
  lists.push_back({"document zero alone", {0}});
  std::vector<DocId> block(128);
  for (DocId d = 0; d < 128; ++d) block[d] = d;
  lists.push_back({"exactly one block", block});
  std::vector<DocId> block_and_tail(130);
  for (DocId d = 0; d < 130; ++d) block_and_tail[d] = d;
  lists.push_back({"a block and a tail", block_and_tail});
  std::vector<DocId> sparse;
  // Gaps run from 1 to 23, set by (d * 7919) % 23: from 3 the gap is 1 + 23757 % 23 = 22, so the
  // second document is 25. The loop stops at 700 documents, several 128-document blocks.
  for (DocId d = 3; sparse.size() < 700; d += 1 + (d * 7919) % 23) sparse.push_back(d);
  lists.push_back({"sparse over several blocks", sparse});
  return lists;
}

// The frequency and field length of a document of the lists above.
std::uint32_t tf_of(DocId d) { return 1 + (d * 31) % 9; }
// Both are pure functions of the document id, so tests can recompute them. Norm ids fall in 1 to
// 60 and frequencies in 1 to 9; for document 7, tf_of gives 1 + 217 % 9 = 2.
std::uint8_t norm_id_of(DocId d) { return static_cast<std::uint8_t>(1 + (d * 17) % 60); }

// The files of one written single-term field, with the statistics needed again to score it:
// max_doc, the sum of field lengths over every document, and each document's norm id.
struct WrittenTerm {
  testing::WrittenField files;
  std::uint32_t max_doc = 0;
  std::uint64_t total_tokens = 0;
  std::vector<std::uint8_t> norm_ids;
};

WrittenTerm write_term(const std::vector<DocId>& docs, RecordOption record) {
  WrittenTerm out;
  // Five spare documents past the last posting leave room to seek beyond the end; docs must not be
  // empty, as back() is read.
  out.max_doc = docs.back() + 5;
  out.norm_ids.resize(out.max_doc);
  for (DocId d = 0; d < out.max_doc; ++d) {
    out.norm_ids[d] = norm_id_of(d);
    // The token total covers every document up to max_doc, not only those holding the term,
    // matching the norm ids handed to the writer.
    out.total_tokens += id_to_fieldnorm(out.norm_ids[d]);
  }
  // The third member is set for every option but Basic; each posting then gets tf_of(d) positions
  // 0, 1, ..., tf - 1.
  TermPostings term{"t", {}, record != RecordOption::Basic};
  for (const DocId d : docs) {
    std::vector<std::uint32_t> positions;
    for (std::uint32_t p = 0; p < tf_of(d); ++p) positions.push_back(p);
    term.postings.push_back({d, tf_of(d), positions});
  }
  out.files = testing::write_field(record, {term}, FieldNormReader(OwnedBytes(out.norm_ids)), out.total_tokens);
  return out;
}

TEST(CursorConformance, postings_cursors) {
  for (const DocList& list : doc_lists()) {
    for (const RecordOption record : {RecordOption::Basic, RecordOption::WithFreqs}) {
      SCOPED_TRACE(list.name);
      const WrittenTerm written = write_term(list.docs, record);
      const FieldIndexReader field = testing::open_field(written.files, record);
      expect_cursor_conformance(
          [&] { return std::make_unique<SegmentPostings>(testing::postings_of(field, "t", record)); }, list.docs);
    }
  }
}

TEST(CursorConformance, term_scorers_over_postings) {
  for (const DocList& list : doc_lists()) {
    for (const Score boost : {1.0F, 2.5F}) {
      SCOPED_TRACE(list.name);
      const WrittenTerm written = write_term(list.docs, RecordOption::WithFreqs);
      const FieldIndexReader field = testing::open_field(written.files, RecordOption::WithFreqs);
      // The segment's own statistics, as the writer used for its block maxima.
      const float average = static_cast<float>(written.total_tokens) / static_cast<float>(written.max_doc);
      // Each boost builds its own weight from the same document frequency, segment size and
      // average length.
      const Bm25Weight weight =
          Bm25Weight::for_doc_freq(list.docs.size(), written.max_doc, average).boost_by(boost);
      expect_scorer_conformance(
          [&] {
            return std::make_unique<TermScorer>(testing::postings_of(field, "t", RecordOption::WithFreqs),
                                                FieldNormReader(OwnedBytes(written.norm_ids)), weight, average);
          },
          list.docs);
    }
  }
}

TEST(CursorConformance, term_scorers_of_a_term_weight) {
  testing::SegmentsFixture f;
  std::vector<std::string> docs;
  std::vector<DocId> with_t;
  for (DocId d = 0; d < 400; ++d) {
    // Every fifth document starts with "other" instead of "t", and d % 4 copies of " t filler"
    // follow, so d = 5 gives "other t filler" while d = 20 stays "other".
    std::string text = d % 5 == 0 ? "other" : "t";
    for (DocId i = 0; i < d % 4; ++i) text += " t filler";
    // find('t') == 0 tests only the first word, since "other" holds a t at index 2. A document
    // counts when it starts with t or has a later " t" word, so d = 20 is left out.
    if (text.find('t') == 0 || text.find(" t") != std::string::npos) with_t.push_back(d);
    docs.push_back(text);
  }
  auto searcher = f.searcher_of({f.segment(docs)});
  const TermQuery query(Term::for_str(testing::kBody, "t"), RecordOption::WithFreqs);
  for (const bool scoring : {true, false}) {
    SCOPED_TRACE(scoring);
    // With scoring off, the weight is built from the schema alone, yet it must still yield a
    // TermScorer over the same documents.
    auto weight = scoring ? query.weight(ScoringMode::enabled(*searcher))
                          : query.weight(ScoringMode::disabled(searcher->schema()));
    ASSERT_TRUE(weight);
    expect_scorer_conformance(
        [&] {
          // Each call builds a new scorer on segment 0. The checks run inside the factory, so a
          // missing scorer or a wrong type is reported on every build.
          auto scorer = (*weight)->scorer(searcher->segment_reader(0), 1.0F);
          EXPECT_TRUE(scorer);
          EXPECT_NE(dynamic_cast<TermScorer*>(scorer->get()), nullptr);
          return std::move(*scorer);
        },
        with_t);
  }
}

TEST(CursorConformance, all_empty_bit_set_and_list_cursors) {
  // Zero checks a segment without documents, where both the all cursor and the full bit set must
  // yield nothing.
  for (const DocId max_doc : {0U, 1U, 64U, 130U}) {
    SCOPED_TRACE(max_doc);
    std::vector<DocId> all(max_doc);
    for (DocId d = 0; d < max_doc; ++d) all[d] = d;
    expect_scorer_conformance([&] { return std::make_unique<AllScorer>(max_doc); }, all);
    expect_cursor_conformance([&] { return std::make_unique<BitSetCursor>(BitSet::full(max_doc)); }, all);
    // An empty bit set of the same size must yield no documents.
    expect_cursor_conformance([&] { return std::make_unique<BitSetCursor>(BitSet(max_doc)); }, {});
  }
  expect_scorer_conformance([] { return std::make_unique<EmptyScorer>(); }, {});
  for (const DocList& list : doc_lists()) {
    SCOPED_TRACE(list.name);
    // The set reaches 70 past the last document, so unset bits follow the last match before the
    // end.
    BitSet set(list.docs.back() + 70);
    for (const DocId d : list.docs) set.insert(d);
    expect_cursor_conformance([&] { return std::make_unique<BitSetCursor>(set); }, list.docs);
    std::vector<Score> scores;
    // Scores are the frequencies, giving the list scorer non-zero values to report.
    for (const DocId d : list.docs) scores.push_back(static_cast<Score>(tf_of(d)));
    expect_scorer_conformance([&] { return std::make_unique<testing::ListScorer>(list.docs, scores); }, list.docs);
  }
}

// Postings whose second block is cut off: the scorer stops after the first
// block, and every walk of it fails instead of answering fewer documents.
TEST(CursorConformance, a_term_scorer_on_a_cut_block_fails_its_walks) {
  std::vector<DocId> docs(300);
  // 300 documents on even ids span three blocks, with a gap after each.
  for (DocId d = 0; d < 300; ++d) docs[d] = 2 * d;
  const WrittenTerm written = write_term(docs, RecordOption::WithFreqs);
  const FieldIndexReader field = testing::open_field(written.files, RecordOption::WithFreqs);
  auto info = field.terms().lookup("t");
  ASSERT_TRUE(info && *info);
  // A copy of the term info, so only this postings range is changed.
  TermInfo cut = **info;
  // Keep the skip data and about one block and a half.
  cut.postings_end = cut.postings_start + (cut.postings_end - cut.postings_start) / 2;
  auto make = [&] {
    auto postings = field.postings_for_term_info(cut, RecordOption::WithFreqs);
    EXPECT_TRUE(postings) << postings.error().display();
    return TermScorer(std::move(*postings), FieldNormReader(OwnedBytes(written.norm_ids)),
                      Bm25Weight::for_doc_freq(300, written.max_doc, 3.0F));
  };
  {
    TermScorer scorer = make();
    std::size_t seen = 0;
    // The callback counts documents delivered before the failure; fewer than 300 shows the walk
    // stopped instead of ending quietly.
    auto walked = for_each_scored(scorer, [&](DocId, Score) { ++seen; });
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error().kind(), EngineError::Kind::DataCorruption);
    EXPECT_LT(seen, docs.size());
  }
  {
    TermScorer scorer = make();
    // Counting must also reach the cut and fail instead of returning a short count.
    auto counted = count_matches(scorer, std::nullopt);
    ASSERT_FALSE(counted);
    EXPECT_EQ(counted.error().kind(), EngineError::Kind::DataCorruption);
  }
  {
    TermScorer scorer = make();
    // A zero threshold keeps no block out by score, so the block-wise walk must reach the cut as
    // well.
    auto pruned = for_each_above_threshold_by_blocks(0.0F, scorer, [](DocId, Score s) { return s; });
    ASSERT_FALSE(pruned);
    EXPECT_EQ(pruned.error().kind(), EngineError::Kind::DataCorruption);
  }
}

}  // namespace
}  // namespace sorvik
