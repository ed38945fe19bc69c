/*
 * Checks searcher-wide statistics and every path of TermQuery against values computed
 * independently from the raw document texts. Scoring runs BM25 over searcher totals (documents,
 * tokens and doc frequency) that include deleted documents, and the tests rebuild that formula in
 * single precision to compare document by document. Other tests cover counting and explaining
 * against a brute-force walk, the unscored path (an all-documents scorer or a filter on a fast
 * column), absent terms, cloning and debug text. The last two cover block-wise pruning, where a
 * callback returns a rising threshold and must still see every document of the true top ten.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "search/src/query/term_query.h"
#include "search/src/query/term_weight.h"
#include "search/src/reader/searcher.h"
#include "search/tests/segment_fixture.h"

namespace sorvik {
namespace {

using testing::kBody;
using testing::kCount;
using testing::SegmentsFixture;

Term word(std::string_view w) { return Term::for_str(kBody, w); }

// On error it records a test failure and returns null, so callers must check the result before
// using it.
std::unique_ptr<Weight> weight_of(const Query& query, const ScoringMode& mode) {
  auto weight = query.weight(mode);
  if (!weight) ADD_FAILURE() << weight.error().display();
  return weight ? std::move(*weight) : nullptr;
}

// Collects (document, score) pairs in the order for_each reports them; the error is displayed only
// when the walk fails.
std::vector<std::pair<DocId, Score>> scored(const Weight& weight, const SegmentReader& segment) {
  std::vector<std::pair<DocId, Score>> out;
  auto done = weight.for_each(segment, [&](DocId d, Score s) { out.emplace_back(d, s); });
  EXPECT_TRUE(done) << done.error().display();
  return out;
}

// Counts whitespace-separated tokens equal to w; the expectations treat this split as matching how
// the fixture indexes kBody.
std::uint32_t words_in(const std::string& text, std::string_view w) {
  std::istringstream in(text);
  std::string token;
  std::uint32_t n = 0;
  while (in >> token) n += token == w ? 1 : 0;
  return n;
}

std::uint32_t length_of(const std::string& text) {
  std::istringstream in(text);
  std::string token;
  std::uint32_t n = 0;
  while (in >> token) ++n;
  return n;
}

// Two segments, the second with document 1 deleted. Every length is below
// 41, where a field-norm id is the length itself.
struct TwoSegments : SegmentsFixture {
  // Document lengths are 2, 3, 4, 1 and 1, 3, 5, totalling 19 tokens over 7 documents; "a" occurs
  // in 5 of them.
  const std::vector<std::vector<std::string>> docs = {
      {"a b", "a a c", "b c d e", "c"},
      {"a", "a x y", "c c a a a"},
  };
  std::shared_ptr<const Searcher> searcher;
  TwoSegments() {
    const SegmentMeta first = segment(docs[0]);
    // The flags mark live documents, so document 1 of the second segment ("a x y") is deleted,
    // which deleted() mirrors.
    const SegmentMeta second = with_deletes(segment(docs[1]), {true, false, true});
    searcher = searcher_of({first, second});
  }
  bool deleted(std::size_t seg, DocId d) const { return seg == 1 && d == 1; }
};

TEST(SearcherStatistics, sum_over_segments_counting_deleted_documents) {
  TwoSegments f;
  ASSERT_EQ(f.searcher->segment_readers().size(), 2u);
  EXPECT_EQ(*f.searcher->total_num_docs(), 7u);  // the deleted document too
  EXPECT_EQ(*f.searcher->total_num_tokens(kBody), 2u + 3 + 4 + 1 + 1 + 3 + 5);
  EXPECT_EQ(*f.searcher->doc_freq(word("a")), 2u + 3);  // the deleted "a x y" too
  EXPECT_EQ(*f.searcher->doc_freq(word("e")), 1u);
  EXPECT_EQ(*f.searcher->doc_freq(word("absent")), 0u);
  // kCount is not indexed, so it has no tokens at all.
  EXPECT_EQ(*f.searcher->total_num_tokens(kCount), 0u);  // not indexed: no tokens

  // With no segments, every statistic is zero.
  SegmentsFixture none;
  auto empty = none.searcher_of({});
  EXPECT_EQ(*empty->total_num_docs(), 0u);
  EXPECT_EQ(*empty->doc_freq(word("a")), 0u);
}

TEST(TermQuery, scores_are_the_bm25_formula_over_the_searcher_statistics) {
  TwoSegments f;
  const TermQuery query(word("a"), RecordOption::WithFreqs);
  auto weight = weight_of(query, ScoringMode::enabled(*f.searcher));
  ASSERT_TRUE(weight);

  // The formula written out, in single precision and in this order.
  const float N = 7, n = 5, total_tokens = 19;
  // 19 / 7 ≈ 2.714 tokens per document, and idf = ln(2.5 / 5.5 + 1) ≈ 0.375.
  const float average = total_tokens / N;
  const float idf = std::log((N - n + 0.5F) / (n + 0.5F) + 1.0F);
  auto expected = [&](float tf, float length, float boost) {
    // With k1 = 1.2 and b = 0.75, take "a a c" (tf 2, length 3): norm = (2.25 / 2.714 + 0.25) *
    // 1.2 ≈ 1.295, and the score at boost 1 is 0.375 * 2.2 * 2 / 3.295 ≈ 0.500.
    const float norm = ((length * 0.75F) / average + 0.25F) * 1.2F;
    return idf * 2.2F * boost * (tf / (tf + norm));
  };
  for (const float boost : {1.0F, 3.0F}) {
    SCOPED_TRACE(boost);
    for (std::size_t seg = 0; seg < 2; ++seg) {
      auto scorer = weight->scorer(f.searcher->segment_reader(seg), boost);
      ASSERT_TRUE(scorer);
      // A term with frequencies scores through a TermScorer.
      ASSERT_NE(dynamic_cast<TermScorer*>(scorer->get()), nullptr);
      std::vector<std::pair<DocId, Score>> got;
      // The scorer starts positioned on its first document, so doc() is read before the first
      // advance.
      for (DocId d = (*scorer)->doc(); d != TERMINATED; d = (*scorer)->advance()) got.emplace_back(d, (*scorer)->score());
      std::vector<std::pair<DocId, Score>> want;
      // Deleted document 1 of segment 1 is expected too, because the raw scorer walk does not skip
      // deletions.
      for (DocId d = 0; d < f.docs[seg].size(); ++d) {
        const std::uint32_t tf = words_in(f.docs[seg][d], "a");
        if (tf > 0) want.emplace_back(d, expected(float(tf), float(length_of(f.docs[seg][d])), boost));
      }
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, want[i].first);
        // EXPECT_FLOAT_EQ allows four ULPs of difference from the hand-written formula.
        EXPECT_FLOAT_EQ(got[i].second, want[i].second) << "doc " << got[i].first;
      }
      if (boost == 1.0F) {
        // At boost 1, for_each must report exactly what the scorer walk produced.
        EXPECT_EQ(scored(*weight, f.searcher->segment_reader(seg)), got);
      }
    }
  }
}

// A term scores by its frequencies alone: asked with positions, it
// matches and scores exactly as without them, and opens no positions.
TEST(TermQuery, asked_with_positions_scores_the_same_and_reads_none) {
  TwoSegments f;
  const TermQuery with(word("a"), RecordOption::WithFreqsAndPositions);
  const TermQuery without(word("a"), RecordOption::WithFreqs);
  auto positioned = weight_of(with, ScoringMode::enabled(*f.searcher));
  auto plain = weight_of(without, ScoringMode::enabled(*f.searcher));
  ASSERT_TRUE(positioned && plain);
  for (std::size_t seg = 0; seg < 2; ++seg) {
    SCOPED_TRACE(seg);
    const SegmentReader& segment = f.searcher->segment_reader(seg);
    const auto want = scored(*plain, segment);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(scored(*positioned, segment), want);
    auto scorer = positioned->scorer(segment, 1.0F);
    ASSERT_TRUE(scorer);
    auto* term = dynamic_cast<TermScorer*>(scorer->get());
    ASSERT_NE(term, nullptr);
    std::vector<std::uint32_t> positions;
    // Appending positions succeeds but adds none, even though this query was built to ask for
    // positions.
    ASSERT_TRUE(term->postings().append_positions(0, positions));
    EXPECT_TRUE(positions.empty());
  }
}

TEST(TermQuery, count_and_explain_agree_with_a_brute_force_walk) {
  TwoSegments f;
  for (const char* w : {"a", "b", "c", "d", "x", "absent"}) {
    SCOPED_TRACE(w);
    const TermQuery query(word(w), RecordOption::WithFreqs);
    std::uint64_t want = 0;
    for (std::size_t seg = 0; seg < 2; ++seg) {
      // The bool adds 0 or 1; the deleted document 1 of segment 1 is left out, as count() does.
      for (DocId d = 0; d < f.docs[seg].size(); ++d) want += words_in(f.docs[seg][d], w) > 0 && !f.deleted(seg, d);
    }
    auto count = query.count(*f.searcher);
    ASSERT_TRUE(count) << count.error().display();
    EXPECT_EQ(*count, want);

    auto weight = weight_of(query, ScoringMode::enabled(*f.searcher));
    for (std::uint32_t seg = 0; seg < 2; ++seg) {
      std::map<DocId, Score> scores;
      // for_each also visits the deleted document, so scores.at finds every matching document
      // below.
      for (auto [d, s] : scored(*weight, f.searcher->segment_reader(seg))) scores[d] = s;
      for (DocId d = 0; d < f.docs[seg].size(); ++d) {
        // explain does not consult deletions: the deleted "a x y" still gets an explanation equal
        // to its score.
        auto explanation = query.explain(*f.searcher, DocAddress{seg, d});
        if (words_in(f.docs[seg][d], w) == 0) {
          ASSERT_FALSE(explanation);
          EXPECT_EQ(explanation.error().kind(), EngineError::Kind::InvalidArgument);
          // A non-matching document is refused with InvalidArgument and this exact text.
          EXPECT_EQ(*explanation.error().text_payload(), "Document #(" + std::to_string(d) + ") does not match");
          continue;
        }
        ASSERT_TRUE(explanation) << explanation.error().display();
        EXPECT_EQ(explanation->value, scores.at(d));
        EXPECT_EQ(explanation->description, "TermQuery, product of...");
        ASSERT_TRUE(explanation->context);
        EXPECT_EQ(explanation->context->front(), "Term=" + *word(w).debug());
      }
    }
  }
  SegmentsFixture none;
  EXPECT_EQ(*TermQuery(word("a"), RecordOption::WithFreqs).count(*none.searcher_of({})), 0u);
}

TEST(TermQuery, without_scoring_reads_no_frequencies_and_uses_all_documents_when_it_can) {
  SegmentsFixture f;
  // "a" is in every document of the first segment (one of them deleted),
  // in some of the second.
  const SegmentMeta everywhere = f.with_deletes(f.segment({"a b", "a a", "c a"}), {true, false, true});
  const SegmentMeta some = f.segment({"a a a", "b", "a"});
  auto searcher = f.searcher_of({everywhere, some});
  const TermQuery query(word("a"), RecordOption::WithFreqs);
  auto weight = weight_of(query, ScoringMode::disabled(searcher->schema()));
  ASSERT_TRUE(weight);
  const SegmentReader& first = searcher->segment_reader(0);
  const SegmentReader& second = searcher->segment_reader(1);

  auto all = weight->scorer(first, 1.0F);
  ASSERT_TRUE(all);
  EXPECT_NE(dynamic_cast<AllScorer*>(all->get()), nullptr);
  // Every document, the deleted one too, with score 1; the count leaves it out.
  EXPECT_EQ(scored(*weight, first), (std::vector<std::pair<DocId, Score>>{{0, 1.0F}, {1, 1.0F}, {2, 1.0F}}));
  // count skips the deleted document: 3 - 1 = 2.
  EXPECT_EQ(*weight->count(first), 2u);
  // Pruning needs scores, so the unscored weight refuses it.
  auto pruned = weight->for_each_pruning(0.0F, first, [](DocId, Score s) { return s; });
  ASSERT_FALSE(pruned);
  EXPECT_EQ(pruned.error().kind(), EngineError::Kind::InvalidArgument);
  EXPECT_EQ(*pruned.error().text_payload(), "for each pruning should only be called if scoring is enabled");
  // Addresses past the segment's three documents, TERMINATED included, are refused rather than
  // treated as matches.
  for (const DocId beyond : {3U, TERMINATED, 0xFFFFFFFFU}) {
    auto refused = weight->explain(first, beyond);
    ASSERT_FALSE(refused);
    EXPECT_EQ(*refused.error().text_payload(), "Document #(" + std::to_string(beyond) + ") does not match");
  }
  // The deleted document 1 still explains as an AllQuery match with value 1.
  auto explained = weight->explain(first, 1);
  ASSERT_TRUE(explained);
  EXPECT_EQ(explained->description, "AllQuery");
  EXPECT_EQ(explained->value, 1.0F);

  // The postings are read as Basic: every frequency reads as 1, and the
  // fixed weight over an average length of 1 scores 2.2 * 1 / (1 + 1.2).
  const float fixed = 2.2F * (1.0F / (1.0F + 1.2F));
  // "a a a" scores the same as "a" because Basic postings report frequency 1 for both.
  EXPECT_EQ(scored(*weight, second), (std::vector<std::pair<DocId, Score>>{{0, fixed}, {2, fixed}}));
  auto explanation = weight->explain(second, 0);
  ASSERT_TRUE(explanation);
  ASSERT_TRUE(explanation->details);
  EXPECT_EQ((*explanation->details)[1].description, "<no score>");
  // Two live matches in the first segment, plus documents 0 and 2 of the second.
  EXPECT_EQ(*query.count(*searcher), 4u);
}

TEST(TermQuery, an_absent_term_matches_nothing_anywhere) {
  TwoSegments f;
  const TermQuery query(word("absent"), RecordOption::WithFreqs);
  auto weight = weight_of(query, ScoringMode::enabled(*f.searcher));
  const SegmentReader& segment = f.searcher->segment_reader(0);
  auto scorer = weight->scorer(segment, 1.0F);
  ASSERT_TRUE(scorer);
  // A term absent from the dictionary yields an EmptyScorer, and none of the walks below call
  // back.
  EXPECT_NE(dynamic_cast<EmptyScorer*>(scorer->get()), nullptr);
  EXPECT_EQ(*weight->count(segment), 0u);
  int calls = 0;
  // A threshold of -1 would admit any score, so zero calls shows there is nothing to walk.
  EXPECT_TRUE(weight->for_each_pruning(-1.0F, segment, [&](DocId, Score s) { return ++calls, s; }));
  EXPECT_TRUE(weight->for_each_no_score(segment, [&](std::span<const DocId>) { ++calls; }));
  EXPECT_TRUE(weight->for_each(segment, [&](DocId, Score) { ++calls; }));
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(weight->explain(segment, 0));
  auto scoring = weight_of(TermQuery(word("a"), RecordOption::WithFreqs), ScoringMode::enabled(*f.searcher));
  // An out-of-range document is refused even by a weight whose term exists.
  EXPECT_FALSE(scoring->explain(segment, 0xFFFFFFFFU));
}

// The count field is fast but not indexed: with scores the term cannot be
// weighed and is refused; without, it filters on the column's exact value.
TEST(TermQuery, a_fast_field_that_is_not_indexed_filters_by_value_only_without_scores) {
  TwoSegments f;
  // A field that is not indexed cannot be weighed for scoring, so building the weight itself fails
  // with SchemaError.
  auto scoring = TermQuery(Term::for_u64(kCount, 3), RecordOption::Basic).weight(ScoringMode::enabled(*f.searcher));
  ASSERT_FALSE(scoring);
  EXPECT_EQ(scoring.error().kind(), EngineError::Kind::SchemaError);
  EXPECT_EQ(*scoring.error().text_payload(), "Field \"count\" is not indexed.");

  // The counts are the word counts: 2 3 4 1 in segment 0, 1 3 5 in
  // segment 1, whose document 1 is deleted.
  struct Case {
    std::uint64_t value;
    // The raw walks report deleted matches; only count leaves them out.
    std::vector<DocId> first, second;  // every match, deleted ones included
    std::uint32_t alive;
  };
  // Value 3 matches document 1 of both segments, but only the first is live, so alive is 1. Value
  // 1 matches document 3 and document 0, both live. No document has 7 or 0 words.
  const std::vector<Case> cases = {
      {3, {1}, {1}, 1}, {1, {3}, {0}, 2}, {5, {}, {2}, 1}, {7, {}, {}, 0}, {0, {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto filter = weight_of(TermQuery(Term::for_u64(kCount, c.value), RecordOption::WithFreqs),
                            ScoringMode::disabled(f.searcher->schema()));
    ASSERT_TRUE(filter);
    std::uint32_t alive = 0;
    for (std::size_t seg = 0; seg < 2; ++seg) {
      const auto& segment = f.searcher->segment_reader(static_cast<std::uint32_t>(seg));
      std::vector<DocId> docs;
      for (const auto& [d, score] : scored(*filter, segment)) {
        docs.push_back(d);
        // The unscored filter gives each match the constant score 1.
        EXPECT_EQ(score, 1.0F);
      }
      EXPECT_EQ(docs, seg == 0 ? c.first : c.second);
      auto count = filter->count(segment);
      ASSERT_TRUE(count);
      alive += *count;
    }
    EXPECT_EQ(alive, c.alive);
  }
}

TEST(TermQuery, debug_text_clone_and_terms) {
  const TermQuery query(word("fox"), RecordOption::WithFreqsAndPositions);
  EXPECT_EQ(query.debug(), "TermQuery(" + *word("fox").debug() + ")");
  auto copy = query.box_clone();
  EXPECT_EQ(copy->debug(), query.debug());
  std::vector<std::pair<Term, bool>> seen;
  copy->query_terms([&](const Term& t, bool positions) { seen.emplace_back(t, positions); });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, word("fox"));
  // The term is reported as not needing positions, even though the query was built with them.
  EXPECT_FALSE(seen[0].second);
}

// Top-10 collection with the threshold rising as the collection fills: the
// block-wise walk must report every document that could enter the top 10,
// so the final top 10 equals the one taken from every score.
TEST(TermQuery, pruning_finds_the_same_best_documents_as_scoring_everything) {
  SegmentsFixture f;
  std::vector<std::string> docs;
  // One document in three (d % 3 == 0) has no "t". The others hold (d * 7) % 5 + 1 copies of it,
  // then (d * 13) % 30 fillers and "end", so 1000 documents match with varied frequencies and
  // lengths. For d = 1 that is 3 "t", 13 fillers and length 17.
  for (std::uint32_t d = 0; d < 1500; ++d) {
    std::string text;
    if (d % 3 != 0) {
      for (std::uint32_t i = 0; i < (d * 7) % 5 + 1; ++i) text += "t ";
    }
    for (std::uint32_t i = 0; i < (d * 13) % 30; ++i) text += "filler ";
    docs.push_back(text + "end");
  }
  auto searcher = f.searcher_of({f.segment(docs)});
  const TermQuery query(word("t"), RecordOption::WithFreqs);
  auto weight = weight_of(query, ScoringMode::enabled(*searcher));
  const SegmentReader& segment = searcher->segment_reader(0);

  auto top10 = [](std::vector<std::pair<DocId, Score>> all) {
    // The stable sort keeps ties in ascending document order, which is the order both lists are
    // built in, so equal scores break the same way.
    std::stable_sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.second > b.second; });
    all.resize(std::min<std::size_t>(all.size(), 10));
    return all;
  };
  const auto want = top10(scored(*weight, segment));
  ASSERT_EQ(want.size(), 10u);

  std::vector<std::pair<DocId, Score>> reported;
  std::vector<Score> best;
  std::size_t calls = 0;
  // The callback returns the current threshold: 0 until ten scores are held, then the tenth best,
  // which lets the walk skip blocks that cannot beat it.
  auto done = weight->for_each_pruning(0.0F, segment, [&](DocId d, Score s) {
    ++calls;
    reported.emplace_back(d, s);
    best.push_back(s);
    std::sort(best.begin(), best.end(), std::greater<>());
    if (best.size() > 10) best.resize(10);
    return best.size() == 10 ? best.back() : 0.0F;
  });
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(top10(reported), want);
  // There are 1000 matching documents, so fewer than 1000 calls proves some were skipped.
  EXPECT_LT(calls, 1000u);  // a rising bar leaves most documents unreported
  // Reports arrive in strictly ascending document order.
  for (std::size_t i = 1; i < reported.size(); ++i) EXPECT_LT(reported[i - 1].first, reported[i].first);
}

// A block's stored best pair is chosen under its segment's average length;
// over a searcher whose average is larger, a longer document with more
// occurrences can outscore it. The block bound must still cover it.
TEST(TermQuery, pruning_keeps_documents_that_beat_the_stored_block_pair_under_the_searcher_average) {
  SegmentsFixture f;
  // There are 129 one-token "t" documents, plus doc 40 with 3 "t" in 10 tokens; the segment's own
  // average length is 139 / 130 ≈ 1.07.
  std::vector<std::string> short_docs(130, "t");
  short_docs[40] = "t t t f f f f f f f";  // 3 occurrences, length 10
  // Three 600-token documents without "t" go into a second segment, where they only raise the
  // searcher's average length.
  std::vector<std::string> long_docs;
  for (int i = 0; i < 3; ++i) {
    std::string text;
    for (int w = 0; w < 600; ++w) text += "long ";
    long_docs.push_back(text);
  }
  // The searcher average is (139 + 1800) / 133 ≈ 14.6. There, doc 40's tf part is 3 / (3 + (7.5 /
  // 14.6 + 0.25) * 1.2) ≈ 0.766, against 0.734 for a single "t". Under the segment average of 1.07
  // it would be about 0.256 against 0.467.
  auto searcher = f.searcher_of({f.segment(short_docs), f.segment(long_docs)});
  const TermQuery query(word("t"), RecordOption::WithFreqs);
  auto weight = weight_of(query, ScoringMode::enabled(*searcher));
  const SegmentReader& segment = searcher->segment_reader(0);
  const auto all = scored(*weight, segment);
  ASSERT_EQ(all.size(), 130u);
  const Score single = all[0].second;
  const Score best = all[40].second;
  ASSERT_GT(best, single);  // under the searcher's average the long document wins
  std::vector<DocId> reported;
  // A threshold between the two scores admits doc 40 alone, and returning each reported score
  // keeps the bar there.
  auto done = weight->for_each_pruning((single + best) / 2, segment, [&](DocId d, Score s) {
    reported.push_back(d);
    return s;
  });
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(reported, std::vector<DocId>{40});
}

}  // namespace
}  // namespace sorvik
