/*
 * Builds BM25 weights from collection statistics and scores documents with them. A weight stores
 * idf times (k1 + 1), optionally an idf explanation, and a table of per-field-norm denominators.
 * Weights built with the same average share one table through a per-thread cache. for_terms checks
 * that the terms are consistent and that the statistics are sane, and it sums idf over several
 * terms. score and explain evaluate the same expression in the same order.
 */
#include "search/src/postings/bm25.h"

#include <cmath>
#include <cstring>
#include <string>

#include "base/panic.h"
#include "search/src/postings/fieldnorm.h"

// Built with -ffp-contract=off (see CMakeLists.txt): a fused multiply-add
// would round differently from the written order.

namespace sorvik {

namespace {

// One entry per possible field-norm id. Example: a length equal to the average gives (0.75 + 0.25)
// * 1.2 = 1.2.
std::shared_ptr<const std::array<float, 256>> build_norm_cache(float average) {
  auto cache = std::make_shared<std::array<float, 256>>();
  for (std::size_t id = 0; id < 256; ++id) {
    const auto length = static_cast<float>(id_to_fieldnorm(static_cast<std::uint8_t>(id)));
    (*cache)[id] = ((length * kBm25B) / average + (1.0f - kBm25B)) * kBm25K1;
  }
  return cache;
}

// A segment's serializer makes one weight per term of a field, all with the
// field's average: the table of the last average is shared, not rebuilt.
std::shared_ptr<const std::array<float, 256>> norm_cache(float average) {
  // Each thread keeps its own last table, so no locking is needed. The null pointer makes the
  // first call build a table even when the average is 0.
  thread_local float last_average = 0.0f;
  thread_local std::shared_ptr<const std::array<float, 256>> last;
  // Compared bit for bit: a NaN average gets a table of its own each time.
  if (!last || std::memcmp(&last_average, &average, sizeof average) != 0) {
    last = build_norm_cache(average);
    last_average = average;
  }
  return last;
}

}  // namespace

float bm25_idf(std::uint64_t doc_freq, std::uint64_t total_docs) {
  // With a larger doc_freq, the unsigned subtraction below would wrap around.
  ORVEL_CHECK(doc_freq <= total_docs);
  // Example: N = 10 and n = 1 give x = 9.5 / 1.5 ≈ 6.333, and idf = ln(7.333) ≈ 1.992. Because x
  // is positive, idf is always positive.
  const float x = (static_cast<float>(total_docs - doc_freq) + 0.5f) / (static_cast<float>(doc_freq) + 0.5f);
  return std::log(x + 1.0f);
}

Bm25Weight::Bm25Weight(std::optional<ScoreExplanation> idf_explanation, float weight, float average)
    : idf_explanation_(std::move(idf_explanation)), weight_(weight), cache_(norm_cache(average)), average_(average) {}

Bm25Weight Bm25Weight::for_doc_freq(std::uint64_t doc_freq, std::uint64_t total_docs, float average) {
  // The weight already includes (k1 + 1), so score only has to multiply by the frequency factor.
  return Bm25Weight(std::nullopt, bm25_idf(doc_freq, total_docs) * kBm25K1PlusOne, average);
}

Bm25Weight Bm25Weight::explain_idf(std::uint64_t doc_freq, std::uint64_t total_docs, float average) {
  const float idf = bm25_idf(doc_freq, total_docs);
  ScoreExplanation explanation("idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))", idf);
  explanation.add_const("n, number of docs containing this term", static_cast<float>(doc_freq));
  explanation.add_const("N, total number of docs", static_cast<float>(total_docs));
  return Bm25Weight(std::move(explanation), idf * kBm25K1PlusOne, average);
}

namespace {

// The statistics come from the index files: a term in more documents than
// the index holds is a damaged dictionary, answered as such rather than
// taken for a caller's mistake.
std::expected<std::uint64_t, EngineError> checked_doc_freq(const Bm25StatisticsProvider& statistics,
                                                           const Term& term, std::uint64_t total_docs) {
  auto doc_freq = statistics.doc_freq(term);
  // A statistics error passes through unchanged. Only a count above total_docs is turned into
  // DataCorruption.
  if (doc_freq && *doc_freq > total_docs) {
    return std::unexpected(EngineError(DataCorruption::comment_only(
        "a term is in " + std::to_string(*doc_freq) + " documents of an index of " + std::to_string(total_docs))));
  }
  return doc_freq;
}

}  // namespace

std::expected<Bm25Weight, EngineError> Bm25Weight::for_terms(const Bm25StatisticsProvider& statistics,
                                                             std::span<const Term> terms) {
  if (terms.empty()) orvel::base::panic("Bm25 requires at least one term");
  const Field field = terms.front().field();
  for (const Term& term : terms) {
    if (term.field() != field) orvel::base::panic("All terms must belong to the same field.");
  }
  const auto total_tokens = statistics.total_num_tokens(field);
  if (!total_tokens) return std::unexpected(total_tokens.error());
  const auto total_docs = statistics.total_num_docs();
  if (!total_docs) return std::unexpected(total_docs.error());
  // The average field length is the field's token count over all documents, deleted ones included.
  const float average = static_cast<float>(*total_tokens) / static_cast<float>(*total_docs);
  if (terms.size() == 1) {
    const auto doc_freq = checked_doc_freq(statistics, terms.front(), *total_docs);
    if (!doc_freq) return std::unexpected(doc_freq.error());
    // A single term keeps the detailed idf explanation with n and N.
    return explain_idf(*doc_freq, *total_docs, average);
  }
  float idf_sum = 0;
  for (const Term& term : terms) {
    const auto doc_freq = checked_doc_freq(statistics, term, *total_docs);
    if (!doc_freq) return std::unexpected(doc_freq.error());
    idf_sum += bm25_idf(*doc_freq, *total_docs);
  }
  // Several terms score as one weight whose idf is the sum of theirs. Only that sum is explained.
  return Bm25Weight(ScoreExplanation("idf", idf_sum), idf_sum * kBm25K1PlusOne, average);
}

Bm25Weight Bm25Weight::without_scoring() {
  return Bm25Weight(ScoreExplanation("<no score>", 1.0f), 1.0f * kBm25K1PlusOne, 1.0f);
}

Bm25Weight Bm25Weight::boost_by(float boost) const {
  Bm25Weight out = *this;
  // Only the multiplier changes. The copy keeps sharing the norm table and the explanation.
  out.weight_ = weight_ * boost;
  return out;
}

float Bm25Weight::max_score() const { return score(255, 2013265944); }

ScoreExplanation Bm25Weight::explain(std::uint8_t fieldnorm_id, std::uint32_t term_freq) const {
  const auto tf = static_cast<float>(term_freq);
  // The factor is computed like score(), so weight_ * factor equals score() for the same
  // arguments.
  const float factor = tf / (tf + (*cache_)[fieldnorm_id]);
  ScoreExplanation frequency("freq / (freq + k1 * (1 - b + b * dl / avgdl))", factor);
  frequency.add_const("freq, occurrences of term within document", tf);
  frequency.add_const("k1, term saturation parameter", kBm25K1);
  frequency.add_const("b, length normalization parameter", kBm25B);
  frequency.add_const("dl, length of field", static_cast<float>(id_to_fieldnorm(fieldnorm_id)));
  frequency.add_const("avgdl, average length of field", average_);
  ScoreExplanation out("TermQuery, product of...", weight_ * factor);
  out.add_const("(K1+1)", kBm25K1PlusOne);
  if (idf_explanation_) out.add_detail(*idf_explanation_);
  out.add_detail(std::move(frequency));
  return out;
}

}  // namespace sorvik
