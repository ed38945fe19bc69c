/*
 * Checks the BM25 weight against the formula, evaluated step by step in single precision, and
 * against values worked out by hand. reference_score spells out the idf, the length norm from
 * FIELDNORM_TABLE and the frequency ratio in a fixed order, so scores compare bit for bit. On top
 * of that come boost_by, max_score, the explanation tree, and building a weight from a
 * Bm25StatisticsProvider. FakeStatistics answers with fixed totals and a map of document
 * frequencies, and can be made to fail.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>
#include <vector>

#include "search/src/postings/bm25.h"
#include "search/src/postings/fieldnorm.h"

// Built with -ffp-contract=off like the weight itself, so that the formula
// below is evaluated in exactly the written order.

namespace sorvik {
namespace {

// The formula written out, single precision, operation by operation.
float reference_score(std::uint64_t n, std::uint64_t total, float average, float boost, std::uint8_t id,
                      std::uint32_t term_freq) {
  // The subtraction happens before the conversion: for n = 1 of 10, the numerator is 9.5 and the
  // denominator 1.5.
  const float numerator = static_cast<float>(total - n) + 0.5f;
  const float denominator = static_cast<float>(n) + 0.5f;
  const float idf = std::log(numerator / denominator + 1.0f);
  const float weight = (idf * 2.2f) * boost;
  // The field norm id is turned into a field length by table lookup; the id itself is not a
  // length.
  const float length = static_cast<float>(FIELDNORM_TABLE[id]);
  const float norm = ((length * 0.75f) / average + 0.25f) * 1.2f;
  const float tf = static_cast<float>(term_freq);
  return weight * (tf / (tf + norm));
}

// Comparing bit patterns tells apart values that == treats as equal, such as 0 and -0.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

TEST(Bm25Weight, scores_bit_for_bit_like_the_written_formula) {
  struct Stats {
    std::uint64_t n, total;
    float average;
  };
  for (const Stats s : {Stats{0, 10, 3.5f}, Stats{1, 10, 7.0f}, Stats{10, 10, 1.0f}, Stats{17, 100000, 123.456f},
                        Stats{999999, 1000000, 0.3f}}) {
    const Bm25Weight weight = Bm25Weight::for_doc_freq(s.n, s.total, s.average);
    const Bm25Weight boosted = weight.boost_by(2.0f);
    for (int id = 0; id < 256; ++id) {
      // Frequencies reach 4000000000 to cover counts far beyond any field length.
      for (std::uint32_t tf : {0u, 1u, 2u, 7u, 1000u, 4000000000u}) {
        const auto fid = static_cast<std::uint8_t>(id);
        ASSERT_EQ(bits(weight.score(fid, tf)), bits(reference_score(s.n, s.total, s.average, 1.0f, fid, tf)));
        ASSERT_EQ(bits(boosted.score(fid, tf)), bits(reference_score(s.n, s.total, s.average, 2.0f, fid, tf)));
        // Doubling is exact in float, so boosting the weight by 2 first gives the same float as
        // doubling the final score.
        ASSERT_EQ(boosted.score(fid, tf), 2.0f * weight.score(fid, tf));
      }
    }
    // max_score must equal the score at norm id 255 with this fixed frequency.
    EXPECT_EQ(bits(weight.max_score()), bits(reference_score(s.n, s.total, s.average, 1.0f, 255, 2013265944)));
  }
}

// Values worked out by hand (to nine digits) from the textbook formula, so
// that a misreading shared by the weight and the reference above shows.
// Single precision loses a few digits on an idf near 0, hence the margin.
TEST(Bm25Weight, scores_agree_with_values_worked_out_by_hand) {
  struct Case {
    std::uint64_t n, total;
    float average;
    std::uint8_t id;
    std::uint32_t tf;
    double idf, score;
  };
  const std::vector<Case> cases = {
      // ln(9.5 / 1.5 + 1) = ln(7.3333); a length equal to the average makes
      // the norm k1, so one occurrence scores idf * 2.2 / 2.2 = idf.
      {1, 10, 4.0f, 4, 1, 1.99243016, 1.99243016},
      // ln(90.5 / 10.5 + 1); norm 1.2 * (0.25 + 0.75 * 20 / 10) = 2.1;
      // 2.2 * idf * 3 / 5.1.
      {10, 100, 10.0f, 20, 3, 2.26374526, 2.92955269},
      // A term in all but one document; length 0 leaves the norm 0.3.
      {999, 1000, 2.0f, 0, 1, 0.00149962537, 0.00253782756},
      // Id 49 stands for the length 60 (40, then 8 steps of 2, then 4):
      // norm 1.2 * (0.25 + 0.75 * 2) = 2.1; ln(50.5 / 0.5 + 1) = ln(102).
      {0, 50, 30.0f, 49, 2, 4.62497281, 4.96338546},
      // Every document holds the term: ln(0.5 / 1.5 + 1) = ln(4 / 3).
      {1, 1, 1.0f, 1, 1, 0.287682072, 0.287682072},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "n " << c.n << " of " << c.total);
    // The margin is 1e-4 of the expected value.
    EXPECT_NEAR(bm25_idf(c.n, c.total), c.idf, c.idf * 1e-4);
    EXPECT_NEAR(Bm25Weight::for_doc_freq(c.n, c.total, c.average).score(c.id, c.tf), c.score, c.score * 1e-4);
  }
}

TEST(Bm25Weight, idf_edges) {
  // When no document holds the term, the idf is log(10.5 / 0.5 + 1) = log(22).
  EXPECT_EQ(bm25_idf(0, 10), std::log(22.0f));
  const float all = bm25_idf(10, 10);
  // With the term in every document, the +1 inside the log keeps the idf above zero.
  EXPECT_GT(all, 0.0f);
  EXPECT_EQ(all, std::log(0.5f / 10.5f + 1.0f));
  // Zero occurrences give tf / (0 + norm) = 0.
  EXPECT_EQ(Bm25Weight::for_doc_freq(3, 10, 2.0f).score(5, 0), 0.0f);
}

TEST(Bm25Weight, explanation_tree) {
  // explain_idf keeps the idf breakdown that for_doc_freq leaves out, as the last check shows.
  const Bm25Weight weight = Bm25Weight::explain_idf(2, 10, 4.0f).boost_by(2.0f);
  const ScoreExplanation e = weight.explain(41, 3);
  EXPECT_EQ(e.description, "TermQuery, product of...");
  // The top value includes the boost, while the (K1+1) and idf children show unboosted factors.
  EXPECT_EQ(e.value, weight.score(41, 3));
  ASSERT_TRUE(e.details);
  ASSERT_EQ(e.details->size(), 3u);
  EXPECT_EQ((*e.details)[0].description, "(K1+1)");
  EXPECT_EQ((*e.details)[0].value, 2.2f);
  const ScoreExplanation& idf = (*e.details)[1];
  EXPECT_EQ(idf.description, "idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))");
  EXPECT_EQ(idf.value, bm25_idf(2, 10));  // the boost shows only at the top
  ASSERT_TRUE(idf.details);
  EXPECT_EQ((*idf.details)[0].description, "n, number of docs containing this term");
  EXPECT_EQ((*idf.details)[0].value, 2.0f);
  EXPECT_EQ((*idf.details)[1].description, "N, total number of docs");
  EXPECT_EQ((*idf.details)[1].value, 10.0f);
  const ScoreExplanation& freq = (*e.details)[2];
  // dl 42 is the field length that norm id 41 reads as.
  EXPECT_EQ(freq.description, "freq / (freq + k1 * (1 - b + b * dl / avgdl))");
  const std::vector<std::pair<std::string, float>> expected = {
      {"freq, occurrences of term within document", 3.0f},
      {"k1, term saturation parameter", 1.2f},
      {"b, length normalization parameter", 0.75f},
      {"dl, length of field", 42.0f},
      {"avgdl, average length of field", 4.0f},
  };
  ASSERT_TRUE(freq.details);
  ASSERT_EQ(freq.details->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*freq.details)[i].description, expected[i].first);
    EXPECT_EQ((*freq.details)[i].value, expected[i].second);
    EXPECT_FALSE((*freq.details)[i].details);
  }
  EXPECT_FALSE(Bm25Weight::for_doc_freq(2, 10, 4.0f).idf_explanation());
}

class FakeStatistics : public Bm25StatisticsProvider {
 public:
  // 40 tokens over 10 documents give an average field length of 4.
  std::uint64_t tokens = 40;
  std::uint64_t docs = 10;
  std::map<std::string, std::uint64_t> doc_freqs;
  bool fail = false;

  std::expected<std::uint64_t, EngineError> total_num_tokens(Field) const override {
    // Only the token total can fail; the other lookups always answer.
    if (fail) return std::unexpected(EngineError::internal_error("no statistics"));
    return tokens;
  }
  std::expected<std::uint64_t, EngineError> total_num_docs() const override { return docs; }
  // at throws for a term missing from the map, so every term a case passes must be listed.
  std::expected<std::uint64_t, EngineError> doc_freq(const Term& term) const override {
    const auto value = term.serialized_value_bytes();
    return doc_freqs.at(std::string(value.begin(), value.end()));
  }
};

TEST(Bm25Weight, for_terms_builds_from_statistics) {
  FakeStatistics stats;
  stats.doc_freqs = {{"a", 1}, {"b", 3}};
  const Term a = Term::for_str(Field{0}, "a");
  const Term b = Term::for_str(Field{0}, "b");
  const Term one[] = {a};
  auto single = Bm25Weight::for_terms(stats, one);
  ASSERT_TRUE(single);
  // The average is total tokens over total documents: 40 / 10.
  EXPECT_EQ(single->average(), 4.0f);
  ASSERT_TRUE(single->idf_explanation());
  EXPECT_EQ(single->idf_explanation()->value, bm25_idf(1, 10));
  const Term two[] = {a, b};
  auto phrase = Bm25Weight::for_terms(stats, two);
  ASSERT_TRUE(phrase);
  // With several terms, the idfs of document frequencies 1 and 3 are summed and multiplied by 2.2,
  // and the idf explanation shrinks to a bare "idf".
  const float idf_sum = std::log(9.5f / 1.5f + 1.0f) + std::log(7.5f / 3.5f + 1.0f);
  EXPECT_EQ(phrase->weight(), idf_sum * 2.2f);
  EXPECT_EQ(phrase->idf_explanation()->description, "idf");
  EXPECT_FALSE(phrase->idf_explanation()->details);
  stats.fail = true;
  auto failed = Bm25Weight::for_terms(stats, one);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), EngineError::Kind::InternalError);
}

TEST(Bm25Weight, a_term_in_more_documents_than_the_index_is_data_corruption) {
  FakeStatistics stats;
  // 11 documents exceed the 10 in the index. The second list puts the bad term after a good one,
  // so the check covers every term, not just the first.
  stats.doc_freqs = {{"a", 11}, {"b", 3}};
  const Term one[] = {Term::for_str(Field{0}, "a")};
  const Term two[] = {Term::for_str(Field{0}, "b"), Term::for_str(Field{0}, "a")};
  for (const auto terms : {std::span<const Term>(one), std::span<const Term>(two)}) {
    auto weight = Bm25Weight::for_terms(stats, terms);
    ASSERT_FALSE(weight);
    EXPECT_EQ(weight.error().kind(), EngineError::Kind::DataCorruption);
    EXPECT_EQ(weight.error().data_corruption()->comment, "a term is in 11 documents of an index of 10");
  }
}

TEST(Bm25WeightDeathTest, misuse_is_fatal) {
  FakeStatistics stats;
  // An empty term list, terms on two fields, and a document frequency above the total all abort.
  EXPECT_DEATH((void)Bm25Weight::for_terms(stats, {}), "Bm25 requires at least one term");
  const Term mixed[] = {Term::for_str(Field{0}, "a"), Term::for_str(Field{1}, "a")};
  EXPECT_DEATH((void)Bm25Weight::for_terms(stats, mixed), "All terms must belong to the same field.");
  EXPECT_DEATH((void)bm25_idf(11, 10), "doc_freq <= total_docs");
}

}  // namespace
}  // namespace sorvik
