// The document-independent part of a BM25 score.
//
//   idf        = ln(((N - n) + 0.5) / (n + 0.5) + 1)
//   weight     = idf * (k1 + 1) * boost
//   cache[id]  = ((length(id) * b) / avgdl + (1 - b)) * k1
//   score      = weight * (tf / (tf + cache[id]))
//
// with k1 = 1.2 and b = 0.75, N documents (deleted ones included), n of
// them holding the term, and length(id) the field-norm length of an id.
// Everything is single precision, evaluated in exactly this order: stored
// block maxima and scores across segments must agree bit for bit.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "search/common/field.h"
#include "search/src/error.h"
#include "search/src/postings/score_explanation.h"
#include "search/src/schema/term.h"

namespace sorvik {

inline constexpr float kBm25K1 = 1.2f;
inline constexpr float kBm25B = 0.75f;
inline constexpr float kBm25K1PlusOne = 2.2f;

// The collection statistics a weight is built from; the searcher answers
// them over its segments.
class Bm25StatisticsProvider {
 public:
  virtual ~Bm25StatisticsProvider() = default;
  virtual std::expected<std::uint64_t, EngineError> total_num_tokens(Field field) const = 0;
  virtual std::expected<std::uint64_t, EngineError> total_num_docs() const = 0;
  virtual std::expected<std::uint64_t, EngineError> doc_freq(const Term& term) const = 0;
};

// requires: doc_freq <= total_docs.
float bm25_idf(std::uint64_t doc_freq, std::uint64_t total_docs);

// Immutable once built; copies share the cache.
class Bm25Weight {
 public:
  static Bm25Weight for_doc_freq(std::uint64_t doc_freq, std::uint64_t total_docs, float average);
  // The same weight, carrying the explanation of its idf.
  static Bm25Weight explain_idf(std::uint64_t doc_freq, std::uint64_t total_docs, float average);
  // requires: at least one term ("Bm25 requires at least one term"), all
  // of one field ("All terms must belong to the same field."). A term the
  // statistics put in more documents than they count in all is
  // DataCorruption.
  static std::expected<Bm25Weight, EngineError> for_terms(const Bm25StatisticsProvider& statistics,
                                                          std::span<const Term> terms);

  // The weight of a query compiled without scoring: explained as
  // "<no score>" with value 1, weight 1 * (k1 + 1) over an average length
  // of 1.
  static Bm25Weight without_scoring();

  Bm25Weight boost_by(float boost) const;

  float score(std::uint8_t fieldnorm_id, std::uint32_t term_freq) const {
    const auto tf = static_cast<float>(term_freq);
    return weight_ * (tf / (tf + (*cache_)[fieldnorm_id]));
  }
  // At least every score this weight can give.
  float max_score() const;
  ScoreExplanation explain(std::uint8_t fieldnorm_id, std::uint32_t term_freq) const;

  float weight() const { return weight_; }
  float average() const { return average_; }
  // k1 * (1 - b + b * length(id) / average) for every field-norm id.
  const std::array<float, 256>& cache() const { return *cache_; }
  const std::optional<ScoreExplanation>& idf_explanation() const { return idf_explanation_; }

 private:
  Bm25Weight(std::optional<ScoreExplanation> idf_explanation, float weight, float average);

  std::optional<ScoreExplanation> idf_explanation_;
  float weight_;
  std::shared_ptr<const std::array<float, 256>> cache_;
  float average_;
};

}  // namespace sorvik
